// Changeset records. Varints may come in longer forms than needed, so the
// check is that the record reads back the same from its shortest form.

#include "core/changeset_record.h"
#include "fuzz/fuzz.h"

using namespace trov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rec = codec::decode_changeset_record(fuzz::input(data, size));
  if (!rec) return 0;
  Bytes out = rec->encode();
  auto again = codec::decode_changeset_record(out);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->changes == rec->changes && again->conflicts == rec->conflicts);
  FUZZ_CHECK(again->encode() == out);
  return 0;
}
