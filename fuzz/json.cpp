// Whole JSON documents as values, in both input flavours.

#include "core/json.h"
#include "fuzz/fuzz.h"

using namespace trov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in = fuzz::input(data, size);
  for (json::Input flavour : {json::Input::Bytes, json::Input::Text}) {
    auto v = json::parse(in, flavour);
    if (!v) continue;
    for (json::Style style : {json::Style{}, json::Style{.pretty = true}}) {
      std::string text = json::to_string(*v, style);
      auto again = json::parse(text, flavour);
      // Input the parser rejects was skipped above, so from here on a failure is a real mismatch:
      // written text must parse under the same flavour, give an equal value and be written again
      // byte for byte.
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(*again == *v);
      FUZZ_CHECK(json::to_string(*again, style) == text);
    }
  }
  return 0;
}
