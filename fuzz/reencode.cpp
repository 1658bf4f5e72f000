// The references of stored objects in either encoding, and the rewriting of
// ids inside version-1 JSON objects. The first byte is the object kind.

#include <set>

#include "core/object.h"
#include "core/reencode.h"
#include "fuzz/fuzz.h"

using namespace trov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in = fuzz::input(data, size);
  if (in.empty()) return 0;
  auto kind = object::kind_from_byte(static_cast<uint8_t>(in[0]));
  in.remove_prefix(1);
  if (kind) (void)reencode::object_refs(*kind, in);
  std::vector<Hash> ids = reencode::find_hex_ids(in);
  // Every id sent to a new one, then back: the text is what it was.
  const std::set<Hash> present(ids.begin(), ids.end());
  std::map<Hash, Hash> there, back;
  for (const Hash& id : present) {
    Hash other = id;
    other.bytes[0] ^= 0x5A;
    if (present.count(other)) continue;
    there.emplace(id, other);
    back.emplace(other, id);
  }
  auto moved = reencode::rewrite_hex_ids(in, there);
  FUZZ_CHECK(moved.has_value() == !there.empty());
  if (!moved) return 0;
  FUZZ_CHECK(moved->size() == in.size());
  FUZZ_CHECK(reencode::find_hex_ids(*moved).size() == ids.size());
  auto restored = reencode::rewrite_hex_ids(*moved, back);
  FUZZ_CHECK(restored.has_value() && *restored == in);
  return 0;
}
