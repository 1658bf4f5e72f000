// Revision syntax: "@12", "@3..@7", "<id>/<version>", "<id>/2..4" and the rest.

#include "fuzz/fuzz.h"
#include "lib/revision.h"

using namespace trov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in = fuzz::input(data, size);
  auto spec = revision::parse(in);
  auto seq = revision::parse_seq(in);
  // A mainline number is a revision of that number.
  if (seq && !in.starts_with("+")) {
    const auto* m = spec ? std::get_if<revision::Mainline>(&*spec) : nullptr;
    if (in.starts_with("@")) FUZZ_CHECK(m && m->seq == *seq);
  }
  return 0;
}
