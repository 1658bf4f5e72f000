// zstd bodies and stored forms, under the limit a caller of this size needs.

#include "core/compress.h"
#include "fuzz/fuzz.h"

using namespace trov;

namespace {
// 64 MiB; the cap holds for the decompressed size, which a small input could otherwise drive very
// high.
constexpr uint64_t LIMIT = 64u << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in = fuzz::input(data, size);
  auto out = codec::zstd_decompress(in, LIMIT);
  auto stored = codec::decode_stored(Bytes(in), true, LIMIT);
  // The check runs one way: what decode_stored accepts as compressed must match plain
  // decompression, while a refusal by decode_stored is no failure.
  if (stored) FUZZ_CHECK(out.has_value() && *stored == *out);
  if (!out) return 0;
  FUZZ_CHECK(out->size() <= LIMIT);
  auto z = codec::compress_zstd(*out);
  FUZZ_CHECK(z.has_value());
  auto back = codec::zstd_decompress(*z, LIMIT);
  FUZZ_CHECK(back.has_value() && *back == *out);
  codec::StoredBytes s = codec::maybe_compress(*out);
  // The flag has to travel with the bytes, as it tells the reader whether to decompress them.
  auto read = codec::decode_stored(s.bytes, s.compressed, LIMIT);
  FUZZ_CHECK(read.has_value() && *read == *out);
  return 0;
}
