// Blob deltas: the header, and the body applied to a base. The first byte
// says how much of the rest is the base; the rest is the delta.

#include "core/compress.h"
#include "fuzz/fuzz.h"

using namespace trov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in = fuzz::input(data, size);
  if (in.empty()) return 0;
  size_t base_len = std::min<size_t>(static_cast<uint8_t>(in[0]) * 16, in.size() - 1);
  BytesView base = in.substr(1, base_len), delta_bytes = in.substr(1 + base_len);
  auto delta = codec::parse_blob_delta(delta_bytes);
  if (!delta) return 0;
  BytesView body = delta_bytes;
  if (*delta) {
    FUZZ_CHECK(codec::build_blob_delta(**delta) == delta_bytes);
    body = (*delta)->body;
  }
  auto content = codec::apply_blob_delta(base, body);
  if (!content) return 0;
  auto remade = codec::compress_delta_body(base, *content);
  FUZZ_CHECK(remade.has_value());
  auto back = codec::apply_blob_delta(base, *remade);
  FUZZ_CHECK(back.has_value() && *back == *content);
  return 0;
}
