#pragma once

// Bringing working files from one tree to another without losing the user's
// unrecorded edits: untouched files are replaced or removed, edited ones are
// merged three-way (old tree as base, working file as ours, new tree as
// theirs), and links changed on both sides are kept as the user has them.
//
// Every path is checked (core/path.h, and ".git" refused) before it is
// used, and files are reached from the root without passing through a link,
// so a hostile tree cannot write outside the worktree or into .trov.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/file_change.h"
#include "core/store.h"
#include "core/tree_walk.h"
#include "lib/error.h"
#include "lib/worktree/worktree.h"

namespace trov::worktree {

struct UpdateResult {
  uint64_t updated = 0;  // paths written, removed or merged
  std::vector<Conflict> conflicts;
};

// `working` is a fresh scan; `theirs_label` names what the new tree brings.
// The worktree's state must already be the state after the update: the
// files change as one change of the worktree (lib/worktree/journal.h) that
// the next save completes.
client::Result<UpdateResult> update_files(Worktree& wt, const Store& store, const FileMap& working,
                                          const FileMap& old_tree, const FileMap& new_tree,
                                          std::string_view theirs_label);

// Puts one path into the state the FileRef describes (none: removes it),
// keeping the index in step.
client::Result<void> apply_path(Worktree& wt, const Store& store, std::string_view path,
                                const std::optional<FileRef>& target);

// Writes the bytes as a regular file at the path (a link there is replaced);
// the owner's execute bit follows `exec`.
client::Result<void> write_file(const std::filesystem::path& root, std::string_view path, BytesView bytes,
                                bool exec = false);

// Records the file just written at the path in the index (size and time
// from a fresh stat); nothing when the stat fails.
void note_written(Worktree& wt, std::string_view path, const FileRef& ref);

}  // namespace trov::worktree
