// Trees, in the binary form and the older JSON form.

#include "core/tree.h"
#include "fuzz/fuzz.h"

using namespace trov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in = fuzz::input(data, size);
  auto tree = object::decode_tree(in);
  if (!tree) return 0;
  Bytes binary = object::encode_tree(*tree);
  // Only binary input has to equal its encoding byte for byte. The JSON form decodes to a tree as
  // well, but its bytes naturally differ, so it is held to equal trees alone.
  if (object::is_binary_tree(in)) FUZZ_CHECK(binary == in);
  auto again = object::decode_tree(binary);
  FUZZ_CHECK(again.has_value() && *again == *tree);
  auto from_json = object::decode_tree(object::encode_tree_json(*tree));
  FUZZ_CHECK(from_json.has_value() && *from_json == *tree);
  return 0;
}
