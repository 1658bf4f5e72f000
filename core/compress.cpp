#include "core/compress.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "core/expected.h"

namespace trov::codec {

namespace {

constexpr int LEVEL = 3;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using CCtx = std::unique_ptr<ZSTD_CCtx, CCtxFree>;
using DCtx = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

CoreError no_context() { return CoreError::store("cannot allocate a zstd context"); }

// One compression and one decompression context per thread, made on first
// use and reset before each use: making a context costs more than
// compressing a small object.
ZSTD_CCtx* thread_cctx() {
  thread_local CCtx c(ZSTD_createCCtx());
  if (c) ZSTD_CCtx_reset(c.get(), ZSTD_reset_session_and_parameters);
  return c.get();
}
ZSTD_DCtx* thread_dctx() {
  thread_local DCtx d(ZSTD_createDCtx());
  if (d) ZSTD_DCtx_reset(d.get(), ZSTD_reset_session_and_parameters);
  return d.get();
}

CoreError corrupt_data(const char* detail) { return CoreError::corrupt(std::string("corrupt zstd data: ") + detail); }

// Grows `out` to exactly n bytes, keeping its first `used`. A string asked
// to grow takes at least twice its room, which near the limit would reserve
// far past it.
void grow_to(Bytes& out, size_t used, size_t n) {
  Bytes bigger;
  bigger.reserve(n);
  bigger.append(out, 0, used);
  bigger.resize(n);
  out.swap(bigger);
}

// The sum of the content sizes that the frames of a stream state; none when
// a frame states none or the bytes are not whole frames.
std::optional<uint64_t> stated_size(BytesView data) {
  if (data.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!data.empty()) {
    unsigned long long n = ZSTD_getFrameContentSize(data.data(), data.size());
    size_t len = ZSTD_findFrameCompressedSize(data.data(), data.size());
    if (n == ZSTD_CONTENTSIZE_UNKNOWN || n == ZSTD_CONTENTSIZE_ERROR || ZSTD_isError(len) || len == 0)
      return std::nullopt;
    total = n > ZSTD_BODY_LIMIT - std::min(total, ZSTD_BODY_LIMIT) ? ZSTD_BODY_LIMIT + 1 : total + n;
    data.remove_prefix(len);
  }
  return total;
}

}  // namespace

CoreError zstd_error(size_t code) { return CoreError::corrupt(std::string("zstd: ") + ZSTD_getErrorName(code)); }

StoredBytes maybe_compress(BytesView content) {
  size_t n = content.size();
  if (n < 64) return {Bytes(content), false};
  ZSTD_CCtx* c = thread_cctx();
  if (!c) return {Bytes(content), false};
  Bytes frame(ZSTD_compressBound(n), '\0');
  size_t r = ZSTD_compressCCtx(c, frame.data(), frame.size(), content.data(), n, LEVEL);
  if (ZSTD_isError(r) || r >= n - n / 10) return {Bytes(content), false};
  frame.resize(r);
  return {std::move(frame), true};
}

CoreResult<Bytes> decode_stored(Bytes stored, bool compressed, uint64_t limit) {
  if (!compressed) return stored;
  Bytes in = std::move(stored);
  // A stored form states the size of its object: that is all it may need.
  if (auto stated = stated_size(in)) limit = std::min(limit, *stated);
  return zstd_decompress(in, limit);
}

CoreResult<Bytes> compress_zstd(BytesView data) {
  ZSTD_CCtx* c = thread_cctx();
  if (!c) return std::unexpected(no_context());
  size_t r = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, LEVEL);
  if (ZSTD_isError(r)) return std::unexpected(CoreError::store(std::string("in-memory zstd compression: ") + ZSTD_getErrorName(r)));
  Bytes out;
  out.resize(std::max<size_t>(ZSTD_compressBound(data.size()), ZSTD_CStreamOutSize()));
  size_t used = 0;
  // The input goes in with "continue" and the frame is closed by an "end"
  // with no input, so the compressor never learns the size and the frame
  // states none.
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  for (ZSTD_EndDirective mode : {ZSTD_e_continue, ZSTD_e_end}) {
    ZSTD_inBuffer empty{nullptr, 0, 0};
    ZSTD_inBuffer* src = mode == ZSTD_e_continue ? &in : &empty;
    while (true) {
      if (out.size() - used < ZSTD_CStreamOutSize()) out.resize(out.size() * 2);
      ZSTD_outBuffer ob{out.data() + used, out.size() - used, 0};
      size_t left = ZSTD_compressStream2(c, &ob, src, mode);
      if (ZSTD_isError(left))
        return std::unexpected(CoreError::store(std::string("in-memory zstd compression: ") + ZSTD_getErrorName(left)));
      used += ob.pos;
      if (mode == ZSTD_e_continue ? src->pos == src->size : left == 0) break;
    }
  }
  out.resize(used);
  return out;
}

ZstdWriter::ZstdWriter(int workers) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  cctx_ = c;
  if (!c) return;
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, LEVEL);
  // A build of zstd without threads refuses the setting and compresses on
  // the caller's thread: the same frame, only slower.
  if (workers > 0) ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, workers);
}

ZstdWriter::~ZstdWriter() { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(cctx_)); }

CoreResult<void> ZstdWriter::pump(BytesView piece, int mode) {
  auto* c = static_cast<ZSTD_CCtx*>(cctx_);
  if (!c) return std::unexpected(no_context());
  auto directive = static_cast<ZSTD_EndDirective>(mode);
  ZSTD_inBuffer in{piece.data(), piece.size(), 0};
  while (true) {
    // out_ only grows (doubling) until finish; used_ is what holds output.
    if (out_.size() - used_ < ZSTD_CStreamOutSize())
      out_.resize(std::max(out_.size() * 2, used_ + std::max<size_t>(ZSTD_CStreamOutSize(), piece.size() / 2)));
    ZSTD_outBuffer ob{out_.data() + used_, out_.size() - used_, 0};
    size_t left = ZSTD_compressStream2(c, &ob, &in, directive);
    used_ += ob.pos;
    if (ZSTD_isError(left))
      return std::unexpected(CoreError::store(std::string("in-memory zstd compression: ") + ZSTD_getErrorName(left)));
    if (directive == ZSTD_e_end ? left == 0 : in.pos == in.size) return {};
  }
}

CoreResult<void> ZstdWriter::add(BytesView piece) {
  if (piece.empty()) return {};
  return pump(piece, ZSTD_e_continue);
}

CoreResult<Bytes> ZstdWriter::finish() {
  // A "continue" first, so that even a frame of nothing states no size.
  TROV_TRY(pump(BytesView(), ZSTD_e_continue));
  TROV_TRY(pump(BytesView(), ZSTD_e_end));
  out_.resize(used_);
  used_ = 0;
  return std::exchange(out_, Bytes());
}

CoreResult<Bytes> zstd_decompress(BytesView data, uint64_t limit) {
  limit = std::min(limit, ZSTD_BODY_LIMIT);
  ZSTD_DCtx* d = thread_dctx();
  if (!d) return std::unexpected(corrupt_data("cannot allocate a zstd context"));
  // Room for one byte past the limit, so that an overrun is seen without
  // decoding the rest of the stream.
  const uint64_t cap = limit + 1;
  Bytes out;
  size_t used = 0;
  uint64_t first = std::clamp<uint64_t>(uint64_t{data.size()} * 4, 1 << 16, 1 << 26);
  grow_to(out, 0, static_cast<size_t>(std::min(cap, first)));
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  bool complete = false;
  while (true) {
    if (used == out.size()) {
      if (out.size() >= cap) break;
      grow_to(out, used, static_cast<size_t>(std::min<uint64_t>(cap, uint64_t{out.size()} * 2)));
    }
    ZSTD_outBuffer ob{out.data() + used, out.size() - used, 0};
    size_t ret = ZSTD_decompressStream(d, &ob, &in);
    if (ZSTD_isError(ret)) return std::unexpected(corrupt_data(ZSTD_getErrorName(ret)));
    used += ob.pos;
    // 0: a frame was decoded and flushed whole.
    if (ret == 0 && in.pos == in.size) {
      complete = true;
      break;
    }
    if (in.pos == in.size && ob.pos < ob.size) break;
  }
  if (used > limit) return std::unexpected(CoreError::corrupt("compressed body expands past the size limit"));
  if (!complete) return std::unexpected(corrupt_data("incomplete frame"));
  out.resize(used);
  return out;
}

bool is_blob_delta(BytesView bytes) {
  return bytes.size() >= BLOB_DELTA_MAGIC.size() && bytes.substr(0, BLOB_DELTA_MAGIC.size()) == BLOB_DELTA_MAGIC;
}

CoreResult<std::optional<BlobDelta>> parse_blob_delta(BytesView bytes) {
  if (!is_blob_delta(bytes)) return std::optional<BlobDelta>{};
  if (bytes.size() < BLOB_DELTA_HEADER) return std::unexpected(CoreError::corrupt("truncated blob delta"));
  BlobDelta d;
  std::memcpy(d.base.bytes.data(), bytes.data() + 18, 32);
  d.depth = static_cast<uint8_t>(bytes[50]);
  d.body = bytes.substr(BLOB_DELTA_HEADER);
  return std::optional<BlobDelta>(d);
}

Bytes build_blob_delta(const BlobDelta& delta) {
  Bytes out;
  out.reserve(BLOB_DELTA_HEADER + delta.body.size());
  out.append(BLOB_DELTA_MAGIC);
  out.append(reinterpret_cast<const char*>(delta.base.bytes.data()), 32);
  out.push_back(static_cast<char>(delta.depth));
  out.append(delta.body);
  return out;
}

CoreResult<Bytes> compress_delta_body(BytesView base, BytesView new_content) {
  if (base.size() > BLOB_DELTA_LIMIT || new_content.size() > BLOB_DELTA_LIMIT)
    return std::unexpected(CoreError::invalid("too large to store as a delta"));
  ZSTD_CCtx* c = thread_cctx();
  if (!c) return std::unexpected(no_context());
  int w = 10;
  while ((uint64_t{1} << w) < uint64_t{base.size()} + new_content.size()) ++w;
  size_t r = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, LEVEL);
  if (ZSTD_isError(r)) return std::unexpected(zstd_error(r));
  r = ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, w);
  if (ZSTD_isError(r)) return std::unexpected(zstd_error(r));
  r = ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
  if (ZSTD_isError(r)) return std::unexpected(zstd_error(r));
  r = ZSTD_CCtx_refPrefix(c, base.data(), base.size());
  if (ZSTD_isError(r)) return std::unexpected(zstd_error(r));
  Bytes out(ZSTD_compressBound(new_content.size()), '\0');
  r = ZSTD_compress2(c, out.data(), out.size(), new_content.data(), new_content.size());
  if (ZSTD_isError(r)) return std::unexpected(zstd_error(r));
  out.resize(r);
  return out;
}

CoreResult<Bytes> apply_blob_delta(BytesView base, BytesView body) {
  unsigned long long size = ZSTD_getFrameContentSize(body.data(), body.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > BLOB_DELTA_LIMIT)
    return std::unexpected(CoreError::corrupt("blob delta has no valid content size"));
  ZSTD_DCtx* d = thread_dctx();
  if (!d) return std::unexpected(no_context());
  size_t r = ZSTD_DCtx_refPrefix(d, base.data(), base.size());
  if (ZSTD_isError(r)) return std::unexpected(zstd_error(r));
  Bytes out(static_cast<size_t>(size), '\0');
  r = ZSTD_decompressDCtx(d, out.data(), out.size(), body.data(), body.size());
  if (ZSTD_isError(r)) return std::unexpected(zstd_error(r));
  if (r != size) return std::unexpected(CoreError::corrupt("blob delta decompresses to the wrong size"));
  return out;
}

}  // namespace trov::codec
