/*
 * Turns picture bytes from outside into a bounded, re-encoded PNG or JPEG. `decode_picture` checks
 * size and opening bytes, starts libvips, judges the header and only then decodes into memory.
 * `prepare_upload` and `normalise_picture` build on it: they scale or crop the decoded picture and
 * pass it to `encode`, which converts it to 8-bit sRGB. The libvips calls go through one
 * process-wide function table, which `start_vips` must have filled first. Bad input comes back as
 * a refusal with a hint, while libvips failing on an accepted picture is an internal error.
 */
#include "server/images/picture.h"

#include <vips/vips.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "core/hash.h"
#include "platform/shared_library.h"

namespace trov::images {

using namespace trov::api;

namespace {

// libvips, opened when the first picture comes: it pulls in about a hundred
// libraries, which every other command of this executable would otherwise
// pay for at each start. Its functions are called through this table.
#define TROV_LIBVIPS_FUNCTIONS(X) \
  X(vips_error_clear) X(vips_image_get_width) X(vips_image_get_height) X(vips_image_get_bands) \
  X(vips_extract_band) X(vips_webpload_buffer) X(vips_thumbnail_image) X(vips_pngsave_buffer) \
  X(vips_pngload_buffer) X(vips_jpegsave_buffer) X(vips_jpegload_buffer) X(vips_image_hasalpha) \
  X(vips_image_get_format) X(vips_image_copy_memory) X(vips_gifload_buffer) X(vips_format_sizeof) \
  X(vips_extract_area) X(vips_error_buffer) X(vips_concurrency_set) X(vips_colourspace) X(vips_cast) \
  X(vips_cache_set_max_mem) X(vips_cache_set_max_files) X(vips_cache_set_max) X(vips_block_untrusted_set) \
  X(vips_bandjoin2) X(vips_autorot) X(g_object_unref) X(g_free) X(vips_version) X(vips_init)

struct Vips {
  // Each name in the list becomes a member here, so a new libvips call needs its function added to
  // the list first.
  TROV_LIBVIPS_FUNCTIONS(TROV_SHARED_FUNCTION)
};

// The table is filled inside `start_vips`; calling through it earlier, or after a failed start,
// has no loaded function to reach.
Vips& lib() {
  static Vips v;
  return v;
}

// Opens libvips and finds every function of the table; false when the
// library or one of them is not there.
bool open_vips() {
  // Current minus age is the major number libtool puts into the library's file name, so only a
  // binary-compatible libvips is opened.
  const std::string name = fmt::format("libvips.so.{}", VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE);
  // Inside the lambda `lib` is the opened library, not the accessor above. The closing `true`
  // completes the expression that the macro expansions leave open.
  auto t = platform::load_functions<Vips>(
      name, [](platform::SharedLibrary& lib, Vips& t) { return TROV_LIBVIPS_FUNCTIONS(TROV_TAKE_FUNCTION) true; });
  if (!t) return false;
  lib() = *t;
  return true;
}

// libvips once per process: two worker threads per pipeline, no operation
// cache (every picture is new), and none of the loaders libvips itself marks
// as unsafe for input from outside. Only the four loaders below are ever
// called, chosen by our own look at the bytes.
const char* start_vips() {
  static std::once_flag once;
  static const char* failure = nullptr;
  // A failure is final for the process: the block does not run again, and later calls return the
  // same message. `call_once` also makes the table and `failure` visible to the other threads that
  // pass through here.
  std::call_once(once, [] {
    if (!open_vips()) {
      failure = "the picture library could not be loaded";
      return;
    }
    Vips& l = lib();
    // The library must have the interface these headers describe.
    if (l.vips_version(3) - l.vips_version(5) != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE || l.vips_init("trov") != 0) {
      failure = "the picture library could not start";
      return;
    }
    l.vips_concurrency_set(2);
    l.vips_cache_set_max(0);
    l.vips_cache_set_max_mem(0);
    l.vips_cache_set_max_files(0);
    l.vips_block_untrusted_set(TRUE);
  });
  return failure;
}

// Owns one reference to a libvips image. Declaring the move operations removes copying, so a
// reference is not dropped twice. Callers pass `&x.p` as an output argument, which must still be
// null then, or the old image would leak.
struct Img {
  VipsImage* p = nullptr;
  Img() = default;
  explicit Img(VipsImage* i) : p(i) {}
  Img(Img&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  Img& operator=(Img&& o) noexcept {
    // The swap hands the old image to the source, whose destructor releases it.
    std::swap(p, o.p);
    return *this;
  }
  ~Img() {
    if (p) lib().g_object_unref(p);
  }
};

// The text libvips left for the last failure, cleared.
std::string vips_failure(std::string_view what) {
  // Copied before the clear, because the buffer belongs to libvips. Without the clear, the next
  // failure would repeat this text.
  std::string text = lib().vips_error_buffer();
  lib().vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return std::string(what);
  return fmt::format("{}: {}", what, text);
}

// Other and Unknown are both refused and differ only in the message; neither gets as far as
// libvips.
enum class Seen { Png, Jpeg, Gif, Webp, Other, Unknown };

bool starts(std::string_view b, std::string_view magic, size_t at = 0) {
  // The length test comes first because `substr` throws when `at` lies past the end.
  return b.size() >= at + magic.size() && b.substr(at, magic.size()) == magic;
}

// What the bytes are, by their opening bytes alone.
Seen recognise(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts(b, "\x89PNG\r\n\x1a\n"sv)) return Seen::Png;
  if (starts(b, "\xff\xd8\xff"sv)) return Seen::Jpeg;
  if (starts(b, "GIF87a"sv) || starts(b, "GIF89a"sv)) return Seen::Gif;
  // Bytes 4 to 7 hold the length of the RIFF data, so the second mark is looked for at 8.
  if (starts(b, "RIFF"sv) && starts(b, "WEBP"sv, 8)) return Seen::Webp;
  // Picture formats this server does not take.
  static constexpr std::string_view others[] = {
      "BM"sv, "II*\0"sv, "MM\0*"sv, "\0\0\1\0"sv, "DDS "sv, "#?RADIANCE"sv, "#?RGBE"sv, "\x76\x2f\x31\x01"sv,
      "farbfeld"sv, "qoif"sv, "8BPS"sv, "\xff\x0a"sv, "\0\0\0\x0cJXL \r\n\x87\n"sv};
  // The `sv` literals carry their length, so NUL bytes inside a mark are compared too instead of
  // ending it.
  for (std::string_view m : others)
    if (starts(b, m)) return Seen::Other;
  if (b.size() >= 12 && starts(b, "ftyp"sv, 4)) {
    // A box starts with a four-byte length, then its type at 4 and its brand at 8. A brand not
    // listed, such as that of a video, falls through to Unknown.
    std::string_view brand = b.substr(8, 4);
    if (brand == "avif" || brand == "avis" || brand == "heic" || brand == "heix" || brand == "mif1") return Seen::Other;
  }
  // Netpbm: "P1" to "P7" and white space.
  if (b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7' &&
      (b[2] == ' ' || b[2] == '\n' || b[2] == '\r' || b[2] == '\t'))
    return Seen::Other;
  return Seen::Unknown;
}

// The header of the picture, nothing decoded yet. libvips reads the buffer
// in place, so `bytes` must outlive the image.
int open_lazily(Format f, std::string_view bytes, VipsImage** out) {
  const void* data = bytes.data();
  size_t len = bytes.size();
  switch (f) {
    // `fail_on` makes a truncated or corrupt file an error instead of a partly filled picture. The
    // null pointer ends the option list. No page is asked for, so an animated GIF or WebP gives
    // its first frame.
    case Format::Png: return lib().vips_pngload_buffer(const_cast<void*>(data), len, out, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
    case Format::Jpeg: return lib().vips_jpegload_buffer(const_cast<void*>(data), len, out, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
    case Format::Gif: return lib().vips_gifload_buffer(const_cast<void*>(data), len, out, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
    case Format::Webp: return lib().vips_webpload_buffer(const_cast<void*>(data), len, out, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  }
  return -1;
}

// For faults of the input only; failures of libvips after a picture was accepted use
// `internal_error`.
ApiError refused(const ErrorStyle& style, std::string message) {
  return with_hint(bad_request(std::move(message)), style.hint);
}

// Rounds up, so a file just over the limit does not read as equal to it: 10485761 bytes give 11
// against a limit of 10.
uint64_t mib_up(uint64_t n) { return (n + 1048575) / 1048576; }

// 8-bit sRGB with 3 bands, or 4 when `alpha`.
std::expected<Img, ApiError> as_8bit_rgb(VipsImage* in, bool alpha) {
  Img srgb, cast, bands;
  // The colour conversion comes first, so that grey or CMYK input has its three colour bands
  // before the bands are counted.
  if (lib().vips_colourspace(in, &srgb.p, VIPS_INTERPRETATION_sRGB, nullptr) != 0)
    return std::unexpected(internal_error(vips_failure("converting the picture to sRGB failed")));
  if (lib().vips_cast(srgb.p, &cast.p, VIPS_FORMAT_UCHAR, nullptr) != 0)
    return std::unexpected(internal_error(vips_failure("converting the picture to 8 bits failed")));
  int want = alpha ? 4 : 3;
  int have = lib().vips_image_get_bands(cast.p);
  if (have == want) return cast;
  if (have < want) return std::unexpected(internal_error(fmt::format("the picture has {} bands, not {}", have, want)));
  // Keep the colour bands and, with alpha, the last band.
  Img colour;
  // Takes bands 0 to 2. With five bands and alpha wanted, band 4 is then joined on and band 3 is
  // dropped.
  if (lib().vips_extract_band(cast.p, &colour.p, 0, "n", 3, nullptr) != 0)
    return std::unexpected(internal_error(vips_failure("taking the colour bands failed")));
  if (!alpha) return colour;
  Img a;
  if (lib().vips_extract_band(cast.p, &a.p, have - 1, nullptr) != 0 || lib().vips_bandjoin2(colour.p, a.p, &bands.p, nullptr) != 0)
    return std::unexpected(internal_error(vips_failure("taking the alpha band failed")));
  return bands;
}

std::expected<std::string, ApiError> encode(VipsImage* in, bool jpeg, bool alpha, int quality) {
  auto rgb = as_8bit_rgb(in, alpha);
  if (!rgb) return std::unexpected(std::move(rgb.error()));
  void* buf = nullptr;
  size_t len = 0;
  // libvips works lazily, so much of the scaling and conversion runs inside this call and its
  // errors surface here. Stripping the metadata does not turn the picture, since the orientation
  // was applied at decoding. `quality` matters for JPEG only.
  int rc = jpeg ? lib().vips_jpegsave_buffer(rgb->p, &buf, &len, "Q", quality, "strip", TRUE, nullptr)
                : lib().vips_pngsave_buffer(rgb->p, &buf, &len, "strip", TRUE, nullptr);
  if (rc != 0) return std::unexpected(internal_error(vips_failure("encoding the picture failed")));
  // The buffer was allocated by libvips, so it is copied out and then given back with `g_free`.
  std::string out(static_cast<const char*>(buf), len);
  lib().g_free(buf);
  return out;
}

// Scaled with Lanczos3 to exactly `w` by `h`.
std::expected<Img, ApiError> scaled(VipsImage* in, uint32_t w, uint32_t h) {
  Img out;
  // Forcing the size ignores the aspect ratio, so callers must work out matching sides themselves.
  if (lib().vips_thumbnail_image(in, &out.p, int(w), "height", int(h), "size", VIPS_SIZE_FORCE, "no_rotate", TRUE,
                           nullptr) != 0)
    return std::unexpected(internal_error(vips_failure("scaling the picture failed")));
  return out;
}

}  // namespace

// Defined here so that the libvips headers stay out of picture.h.
struct Picture::Impl {
  Img image;  // decoded, in memory
  Format format;
};

Picture::Picture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Picture::Picture(Picture&&) noexcept = default;
Picture& Picture::operator=(Picture&&) noexcept = default;
// Defaulted in this file because destroying the `unique_ptr` needs the complete `Impl`.
Picture::~Picture() = default;
uint32_t Picture::width() const { return uint32_t(lib().vips_image_get_width(impl_->image.p)); }
uint32_t Picture::height() const { return uint32_t(lib().vips_image_get_height(impl_->image.p)); }
bool Picture::has_alpha() const { return lib().vips_image_hasalpha(impl_->image.p); }
Format Picture::format() const { return impl_->format; }

std::expected<Picture, ApiError> decode_picture(std::string_view bytes, uint64_t limit, const ErrorStyle& style) {
  if (bytes.empty()) return std::unexpected(refused(style, "That file is empty."));
  // A file of exactly `limit` bytes passes.
  if (bytes.size() > limit)
    return std::unexpected(
        refused(style, fmt::format("That picture is {} MB; the limit is {} MB.", mib_up(bytes.size()), limit / 1048576)));
  Format format = Format::Png;
  // The format is settled before libvips starts, so bytes that are no picture do not cause it to
  // be loaded.
  switch (recognise(bytes)) {
    case Seen::Png: format = Format::Png; break;
    case Seen::Jpeg: format = Format::Jpeg; break;
    case Seen::Gif: format = Format::Gif; break;
    case Seen::Webp: format = Format::Webp; break;
    case Seen::Other: return std::unexpected(refused(style, "Pictures must be PNG, JPEG, GIF or WebP."));
    case Seen::Unknown: return std::unexpected(refused(style, "That file is not a picture trov can read."));
  }
  if (const char* failure = start_vips()) return std::unexpected(internal_error(failure));
  const std::string damaged = "That picture could not be read; it may be damaged.";

  Img lazy;
  if (open_lazily(format, bytes, &lazy.p) != 0) {
    lib().vips_error_clear();
    return std::unexpected(refused(style, damaged));
  }
  // Judged by the header alone, before any pixel is decoded: a small file
  // can announce a picture that would fill the memory.
  int64_t w = lib().vips_image_get_width(lazy.p), h = lib().vips_image_get_height(lazy.p);
  if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || uint64_t(w) * uint64_t(h) > kMaxPixels)
    return std::unexpected(
        refused(style, fmt::format("That picture is {} x {} pixels, which is too large; scale it down first.", w, h)));
  // Widened to 64 bits before multiplying. 8000 x 4000 pixels with four 16-bit bands need
  // 256000000 bytes, which is within the bound.
  uint64_t need = uint64_t(w) * uint64_t(h) * uint64_t(lib().vips_image_get_bands(lazy.p)) *
                  uint64_t(lib().vips_format_sizeof(lib().vips_image_get_format(lazy.p)));
  if (need > kDecodeMemory) return std::unexpected(refused(style, damaged));

  Img rotated, decoded;
  // Rendering the whole picture here brings damaged pixel data to light while it can still be
  // refused as bad input. The result holds its own pixels.
  if (lib().vips_autorot(lazy.p, &rotated.p, nullptr) != 0 || !(decoded.p = lib().vips_image_copy_memory(rotated.p))) {
    lib().vips_error_clear();
    return std::unexpected(refused(style, damaged));
  }
  auto impl = std::make_unique<Picture::Impl>();
  impl->image = std::move(decoded);
  impl->format = format;
  return Picture(std::move(impl));
}

std::expected<PreparedImage, ApiError> prepare_upload(std::string_view bytes) {
  Picture pic = TROV_TRY(decode_picture(bytes, kImageLimit, kImageStyle));
  uint32_t w = pic.width(), h = pic.height();
  Img sized;
  VipsImage* current = pic.impl().image.p;
  if (w > kImageSide || h > kImageSide) {
    // The smaller ratio makes both sides fit: 6000 x 3000 gives 4096 / 6000, hence 4096 x 2048.
    double factor = std::min(double(kImageSide) / w, double(kImageSide) / h);
    w = std::max<uint32_t>(1, uint32_t(std::lround(w * factor)));
    // A thin picture could round to nothing: 12000 x 1 gives a height of 0.34, which is raised to
    // 1.
    h = std::max<uint32_t>(1, uint32_t(std::lround(h * factor)));
    sized = TROV_TRY(scaled(current, w, h));
    // `current` only borrows, so `sized` is declared outside this block to stay alive until the
    // encoding.
    current = sized.p;
  }
  bool alpha = pic.has_alpha();
  // Only an opaque JPEG stays JPEG; an opaque GIF, PNG or WebP is stored as PNG.
  bool jpeg = pic.format() == Format::Jpeg && !alpha;
  PreparedImage out;
  out.data = TROV_TRY(encode(current, jpeg, alpha, 90));
  out.content_type = jpeg ? "image/jpeg" : "image/png";
  out.ext = jpeg ? "jpg" : "png";
  // Taken over the encoded bytes, not the uploaded ones, so it matches what is stored.
  out.hash = hash::to_hex(hash::sha256(std::string_view(out.data)));
  out.size = out.data.size();
  out.width = w;
  out.height = h;
  return out;
}

std::expected<NormalisedPicture, ApiError> normalise_picture(std::string_view bytes) {
  Picture pic = TROV_TRY(decode_picture(bytes, kAvatarLimit, kAvatarStyle));
  uint32_t w = pic.width(), h = pic.height();
  // For 640 x 480 the side is 480 and the cut starts at 80, 0. An odd remainder rounds down,
  // towards the left or top.
  uint32_t side = std::min(w, h);
  Img square;
  if (lib().vips_extract_area(pic.impl().image.p, &square.p, int((w - side) / 2), int((h - side) / 2), int(side), int(side),
                        nullptr) != 0)
    return std::unexpected(internal_error(vips_failure("cutting the square failed")));
  Img sized;
  VipsImage* current = square.p;
  // Smaller squares keep their size; nothing is enlarged.
  if (side > kAvatarSide) {
    sized = TROV_TRY(scaled(current, kAvatarSide, kAvatarSide));
    current = sized.p;
  }
  bool alpha = pic.has_alpha();
  NormalisedPicture out;
  out.data = TROV_TRY(encode(current, !alpha, alpha, 88));
  out.content_type = alpha ? "image/png" : "image/jpeg";
  return out;
}

}  // namespace trov::images
