#pragma once

// Pictures for the picture tests, made and read back with libvips: a
// gradient whose red channel is the row number (mod 256) and green the
// column, so that a crop can be told by its pixels.

#include <vips/vips.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trov::test {

inline void start_test_vips() {
  static bool started = VIPS_INIT("trov-test") == 0;
  (void)started;
}

enum class PicFormat { Png, Jpeg, Gif, Webp };

// bands: 1 (grey), 2 (grey and alpha), 3 (RGB) or 4 (RGBA); alpha is
// half-transparent. `orientation` is recorded as EXIF orientation (JPEG);
// `sixteen` makes 16-bit samples (PNG).
inline std::string make_picture(int width, int height, int bands, PicFormat format = PicFormat::Png,
                                int orientation = 0, bool sixteen = false) {
  start_test_vips();
  std::vector<uint16_t> px(size_t(width) * size_t(height) * size_t(bands));
  bool alpha = bands == 2 || bands == 4;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint16_t* p = &px[(size_t(y) * size_t(width) + size_t(x)) * size_t(bands)];
      uint16_t v[4] = {uint16_t(y % 256), uint16_t(x % 256), 128, 128};
      for (int b = 0; b < bands; ++b) p[b] = v[alpha && b == bands - 1 ? 3 : b];
    }
  VipsImage* wide = vips_image_new_from_memory_copy(px.data(), px.size() * 2, width, height, bands, VIPS_FORMAT_USHORT);
  VipsImage* img = nullptr;
  if (sixteen) {
    vips_linear1(wide, &img, 257.0, 0.0, "uchar", FALSE, nullptr);
    VipsImage* cast = nullptr;
    vips_cast(img, &cast, VIPS_FORMAT_USHORT, nullptr);
    g_object_unref(img);
    img = cast;
    img->Type = bands >= 3 ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_GREY16;
  } else {
    vips_cast(wide, &img, VIPS_FORMAT_UCHAR, nullptr);
    img->Type = bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
  }
  g_object_unref(wide);
  if (orientation) vips_image_set_int(img, "orientation", orientation);
  void* buf = nullptr;
  size_t len = 0;
  switch (format) {
    case PicFormat::Png: vips_pngsave_buffer(img, &buf, &len, "compression", 1, nullptr); break;
    case PicFormat::Jpeg: vips_jpegsave_buffer(img, &buf, &len, "Q", 90, nullptr); break;
    case PicFormat::Gif: vips_gifsave_buffer(img, &buf, &len, nullptr); break;
    case PicFormat::Webp: vips_webpsave_buffer(img, &buf, &len, nullptr); break;
  }
  g_object_unref(img);
  std::string out(static_cast<const char*>(buf ? buf : ""), len);
  g_free(buf);
  return out;
}

struct SeenPicture {
  int width = 0;
  int height = 0;
  int bands = 0;
  int bits = 8;
  std::string loader;  // "pngload_buffer", "jpegload_buffer", ...
  // The first band of the top-left and bottom-left pixels.
  double top_left_red = 0;
  double bottom_left_red = 0;
};

inline std::optional<SeenPicture> read_picture(const std::string& bytes) {
  start_test_vips();
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!img) {
    vips_error_clear();
    return std::nullopt;
  }
  SeenPicture s;
  s.width = vips_image_get_width(img);
  s.height = vips_image_get_height(img);
  s.bands = vips_image_get_bands(img);
  s.bits = int(vips_format_sizeof(vips_image_get_format(img))) * 8;
  const char* loader = nullptr;
  if (vips_image_get_string(img, "vips-loader", &loader) == 0 && loader) s.loader = loader;
  double* v = nullptr;
  int n = 0;
  if (vips_getpoint(img, &v, &n, 0, 0, nullptr) == 0) {
    s.top_left_red = v[0];
    g_free(v);
  }
  if (vips_getpoint(img, &v, &n, 0, s.height - 1, nullptr) == 0) {
    s.bottom_left_red = v[0];
    g_free(v);
  }
  g_object_unref(img);
  return s;
}

}  // namespace trov::test
