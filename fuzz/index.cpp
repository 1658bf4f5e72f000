// The binary worktree index, .trov/index. The base id's 32 bytes are read
// only when the base flag is set, so a file can differ from the one its
// content writes; the content reads back the same.

#include "fuzz/fuzz.h"
#include "lib/worktree/index.h"

using namespace trov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in = fuzz::input(data, size);
  worktree::StoredBase stored;
  auto content = worktree::read_index(in, &stored);
  if (!content) return 0;
  Bytes out = worktree::index_file_bytes(content->base_id, content->base, content->stat);
  auto again = worktree::read_index(out);
  FUZZ_CHECK(again.has_value() && *again == *content);
  FUZZ_CHECK(worktree::index_file_bytes(again->base_id, again->base, again->stat) == out);
  return 0;
}
