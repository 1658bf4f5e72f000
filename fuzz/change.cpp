// Graph changes, in the binary form and the older text form.

#include "core/change_encoding.h"
#include "fuzz/fuzz.h"

using namespace trov;

// Decodes a graph change and checks that it survives both encodings. Only input with the binary
// magic must match byte for byte, since other input is written back in a different form.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in = fuzz::input(data, size);
  auto change = encoding::decode_change(in);
  if (!change) return 0;
  Bytes binary = encoding::encode_change(*change);
  if (in.starts_with(encoding::CHANGE_MAGIC)) FUZZ_CHECK(binary == in);
  auto again = encoding::decode_change(binary);
  FUZZ_CHECK(again.has_value() && *again == *change);
  auto from_text = encoding::decode_change(encoding::encode_change_json(*change));
  FUZZ_CHECK(from_text.has_value() && *from_text == *change);
  return 0;
}
