// Graph deltas: a base id, a depth and change ids.

#include "core/graph_delta.h"
#include "fuzz/fuzz.h"

using namespace trov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in = fuzz::input(data, size);
  auto delta = encoding::parse_graph_delta(in);
  if (!delta || !*delta) return 0;
  FUZZ_CHECK(encoding::encode_graph_delta(**delta) == in);
  return 0;
}
