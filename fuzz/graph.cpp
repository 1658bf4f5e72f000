// Graph objects, in the binary form (one encoding per graph) and the JSON
// form.

#include "core/graph_encoding.h"
#include "core/graph_json.h"
#include "fuzz/fuzz.h"

using namespace trov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in = fuzz::input(data, size);
  auto graph = encoding::decode_graph(in);
  if (!graph) return 0;
  Bytes binary = encoding::encode_graph(*graph);
  if (in.starts_with(encoding::GRAPH_MAGIC)) FUZZ_CHECK(binary == in);
  auto again = encoding::decode_graph(binary);
  FUZZ_CHECK(again.has_value() && *again == *graph);
  FUZZ_CHECK(encoding::encode_graph(*again) == binary);
  return 0;
}
