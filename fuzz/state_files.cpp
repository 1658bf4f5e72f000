// The JSON files of a worktree's .trov directory. The first byte picks the
// file: worktree.json, applied.json, base.json, index.json or a history.

#include "fuzz/fuzz.h"
#include "lib/worktree/state.h"

using namespace trov;

namespace {

// Reads, writes and reads back through the file's own reader and writer.
template <class T, class Read, class Write>
void round_trip(BytesView in, Read read, Write write) {
  auto first = read(in);
  if (!first) return;
  std::string once = write(*first);
  auto again = read(once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *first);
  FUZZ_CHECK(write(*again) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in = fuzz::input(data, size);
  switch (fuzz::pick(in, 5)) {
    case 0:
      round_trip<worktree::WorktreeState>(in, worktree::read_worktree_state_from_bytes, worktree::state_json);
      break;
    case 1:
      round_trip<worktree::AppliedChanges>(in, worktree::read_applied_from_bytes,
                                           [](const worktree::AppliedChanges& a) { return worktree::applied_json(a); });
      break;
    case 2:
      round_trip<FileMap>(in, worktree::read_file_map_from_bytes,
                          [](const FileMap& m) { return json::to_json(m); });
      break;
    case 3:
      round_trip<worktree::StatCache>(in, worktree::read_stat_cache_from_bytes,
                                      [](const worktree::StatCache& m) { return json::to_json(m); });
      break;
    case 4:
      round_trip<worktree::History>(in, worktree::read_history_from_bytes,
                                    [](const worktree::History& h) { return json::to_json(h); });
      break;
  }
  return 0;
}
