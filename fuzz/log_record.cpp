// Log records. Varints may come in longer forms than needed, so the check is
// that the record reads back the same from its shortest form.

#include "core/log_record.h"
#include "fuzz/fuzz.h"

using namespace trov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rec = codec::decode_log_record(fuzz::input(data, size));
  if (!rec) return 0;
  Bytes out = codec::encode_log_record(*rec);
  auto again = codec::decode_log_record(out);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *rec);
  FUZZ_CHECK(codec::encode_log_record(*again) == out);
  return 0;
}
