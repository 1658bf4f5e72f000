// The object frame stream.

#include "core/frame.h"
#include "fuzz/fuzz.h"

using namespace trov;

// Reads the input as frames and writes them out in order; the result must equal the input byte for
// byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in = fuzz::input(data, size);
  auto frames = object::read_frames(in);
  if (!frames) return 0;
  Bytes out;
  for (const auto& f : *frames) object::write_frame(out, f.kind, f.id, f.data);
  FUZZ_CHECK(out == in);
  return 0;
}
