#pragma once

// What the applied changesets compose to, kept with the worktree
// (.trov/expected) for the commands that only compare the working files with
// it (status, diff): with it they read neither the applied changes nor the
// base file map's tree, and compose nothing. It is tied to what composing
// starts from by a key: the base tree's id, the applied ids in order and the
// digest of their changes (the one applied.cache holds for the bytes of
// applied.json), so that another base, applied set, order or version of a
// change leaves it unused.
//
//   "TROVEXP1" | key [32] | digest [32] | seen u8 | [dev ino size mtime
//   ctime: u64 each] | sets u32 | (uuid [16] | files u32)* |
//   count u32 | (len u32 | path | flags u8 | [blob [32]])* | sha256 [32]
//   flags: 0x01 composed (its blob follows), 0x02 exec, 0x04 link,
//          0x08 tracked (an applied changeset's new file that the base
//          does not hold: the scan looks for it even where the walk does
//          not go)
// digest: the applied set's, as in the key; seen: whether the stat of
// applied.json that gave it follows (while applied.json still has that
// stat, the digest is taken without reading it: every rewrite of the file
// gives it another inode or change time).
// A file that fails any check reads as none.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/hash.h"
#include "core/tree_walk.h"
#include "core/uuid.h"
#include "lib/error.h"
#include "platform/mapped_file.h"
#include "lib/worktree/state.h"

namespace trov::worktree {

struct Worktree;

// The identity of a file as its stat tells it.
using FileIdentity = platform::FileIdentity;

struct ExpectedFiles {
  Hash key;
  Hash digest;
  std::optional<FileIdentity> applied_file;
  std::vector<std::pair<Uuid, uint32_t>> counts;  // the files of each applied changeset
  struct Entry {
    std::string_view path;  // into `bytes`
    std::optional<FileRef> ref;  // none: tracked, not composed
    bool tracked = false;
  };
  std::vector<Entry> entries;  // in path order
  std::unique_ptr<const Bytes> bytes;
};

Hash expected_key(const Hash& base_root, const std::vector<Uuid>& order, const Hash& applied_digest);

Bytes encode_expected(const Hash& key, const Hash& digest, const std::optional<FileIdentity>& applied_file,
                      const std::vector<std::pair<Uuid, uint32_t>>& counts, const FileMap& composed,
                      const std::vector<std::string_view>& tracked);
std::optional<ExpectedFiles> decode_expected(Bytes bytes);

// Keeps the composition of a loaded worktree's applied set (quietly: it is
// only a cache) unless the file holds it already; nothing for a worktree
// looking at history or without a stored base.
void keep_expected(const Worktree& wt, const FileMap& composed);

// What of a kept composition follows its head, made ahead of the save whose
// applied.json the head names. `counts`: each applied changeset with the
// number of its changes, in the state's order; `changes`: every list of
// changes of the applied set.
struct ExpectedDraft {
  std::vector<std::pair<Uuid, uint32_t>> counts;
  Bytes entries;
};
ExpectedDraft draft_expected(const FileMap& base, std::vector<std::pair<Uuid, uint32_t>> counts,
                             const std::vector<const std::vector<FileChange>*>& changes, const FileMap& composed);
// The same from the composition as (path, file) pairs in path order (the
// paths those of the base and the changes, which it views).
ExpectedDraft draft_expected(const FileMap& base, std::vector<std::pair<Uuid, uint32_t>> counts,
                             const std::vector<const std::vector<FileChange>*>& changes,
                             std::span<const std::pair<std::string_view, FileRef>> composed);
// keep_expected of what the draft was made of, as work to be done later
// (on another thread): asked once the worktree is saved with the applied
// set the draft was made for, it takes what it needs of the worktree now.
std::function<void()> expected_keeper(const Worktree& wt, ExpectedDraft draft);

// The same, by save: when the command composed what is applied now (the
// compose memo holds that composition), it is kept for the next status.
void keep_memo_composition(const Worktree& wt);

// One path whose working file differs from what the applied changesets
// compose to, as diff_file_maps gives it, with both sides.
struct Unrecorded {
  std::string path;
  std::string kind;  // "added", "modified", "mode" or "deleted"
  std::optional<FileRef> expected, current;
};
struct QuickScan {
  std::vector<Unrecorded> changes;
  std::vector<std::pair<Uuid, uint32_t>> counts;
};

// The unrecorded changes of the worktree at root, found from the kept
// composition and the index alone; none when those do not serve (no file,
// another key, a worktree looking at history) or when many files changed
// since the index was written (the caller then scans the whole way, which
// also brings the index up to date). The index is not rewritten; the kept
// file is when applied.json was written again with the same bytes (as in a
// copied worktree), so that its new stat vouches for them from then on.
client::Result<std::optional<QuickScan>> quick_unrecorded(const std::filesystem::path& root,
                                                          const WorktreeState& state);

}  // namespace trov::worktree
