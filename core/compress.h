#pragma once

// Byte-level compression: the stored form of objects (a compressed flag
// beside the bytes), zstd bodies for transfer, and blob deltas (a blob kept
// as a zstd frame compressed against the content of another blob).

#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "core/error.h"
#include "core/hash.h"

namespace trov::codec {

// The most a zstd body may expand to.
inline constexpr uint64_t ZSTD_BODY_LIMIT = 4294967296ull;  // 4 GiB
// The most the base or the new content of a blob delta may hold.
inline constexpr uint64_t BLOB_DELTA_LIMIT = 8388608;  // 8 MiB
// "trov-blob-delta 1\n"
inline constexpr BytesView BLOB_DELTA_MAGIC{"trov-blob-delta 1\n", 18};
inline constexpr size_t BLOB_DELTA_HEADER = 51;

// An object as kept in a store: its bytes and whether they are compressed.
struct StoredBytes {
  Bytes bytes;
  bool compressed = false;
  bool operator==(const StoredBytes&) const = default;
};

// The parsed form of a blob delta; `body` borrows from the encoded delta.
struct BlobDelta {
  Hash base;
  uint8_t depth = 0;
  BytesView body;
};

// The stored form of content: uncompressed below 64 bytes, or when zstd saves
// a tenth or less; never fails.
StoredBytes maybe_compress(BytesView content);

// The content of a stored form. A compressed form is decoded with
// zstd_decompress under the size its frames state (the object's own size),
// or under `limit` (at most ZSTD_BODY_LIMIT) when that is smaller or they
// state none.
CoreResult<Bytes> decode_stored(Bytes stored, bool compressed, uint64_t limit = ZSTD_BODY_LIMIT);

// One zstd frame (level 3, streamed: no content size, no checksum). Fails
// only on an internal compressor failure (CoreError::Store).
CoreResult<Bytes> compress_zstd(BytesView data);

// One zstd frame (level 3, no content size, no checksum) built from pieces
// as they come, so that a body is never held uncompressed as a whole.
// `workers` above 0 compresses on that many threads of zstd's own while the
// caller goes on; the result is still one frame. Fails only on an internal
// compressor failure (CoreError::Store).
class ZstdWriter {
 public:
  explicit ZstdWriter(int workers = 0);
  ~ZstdWriter();
  ZstdWriter(const ZstdWriter&) = delete;
  ZstdWriter& operator=(const ZstdWriter&) = delete;

  CoreResult<void> add(BytesView piece);
  // Closes the frame; the compressed bytes. The writer starts a new frame
  // after it.
  CoreResult<Bytes> finish();
  // Compressed bytes so far (zstd holds some back until finish).
  size_t size() const { return used_; }

 private:
  CoreResult<void> pump(BytesView piece, int mode);
  void* cctx_ = nullptr;
  Bytes out_;
  size_t used_ = 0;
};

// Decodes a zstd stream of one or more frames. Output beyond `limit` bytes
// (clamped to ZSTD_BODY_LIMIT) fails "compressed body expands past the size
// limit"; callers pass what they need (a server its body limit) to cap what
// one body may allocate. The output grows as it is decoded and never holds
// room for more than one byte past the limit.
CoreResult<Bytes> zstd_decompress(BytesView data, uint64_t limit = ZSTD_BODY_LIMIT);

// CoreError::Corrupt "zstd: <zstd's name for the error>".
CoreError zstd_error(size_t code);

bool is_blob_delta(BytesView bytes);
// None when the bytes are not a blob delta; Corrupt "truncated blob delta"
// for the magic followed by fewer than 33 bytes.
CoreResult<std::optional<BlobDelta>> parse_blob_delta(BytesView bytes);
Bytes build_blob_delta(const BlobDelta& delta);

// A zstd frame of `new_content` with `base` as raw-content prefix (content
// size recorded). Both are limited to BLOB_DELTA_LIMIT bytes.
CoreResult<Bytes> compress_delta_body(BytesView base, BytesView new_content);
// Rebuilds content from its base and a delta body.
CoreResult<Bytes> apply_blob_delta(BytesView base, BytesView body);

}  // namespace trov::codec
