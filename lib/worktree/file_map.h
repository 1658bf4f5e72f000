#pragma once

// File maps (path -> FileRef, the worktree's form of a tree): reading one
// working file as its blob would hold it, making sure a working file's blob
// is stored, comparing two maps, describing a changeset's file changes, and
// replacing a worktree's base file map.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/file_change.h"
#include "core/tree_walk.h"
#include "lib/error.h"
#include "lib/local/store.h"
#include "lib/worktree/worktree.h"

namespace trov::worktree {

// (path or "{} → {}" for a rename, kind word: "added", "modified", "mode",
// "deleted", "renamed").
using ChangeList = std::vector<std::pair<std::string, std::string>>;

// A link gives its target text, a file its bytes, nothing at the path none;
// other failures are "reading {}" with the path.
client::Result<std::optional<Bytes>> read_file(const Worktree& wt, std::string_view path);
// The target text of the link at a full path; "reading link {}" on failure.
// Invalid UTF-8 in the target is replaced by U+FFFD.
client::Result<std::string> read_link(const std::filesystem::path& full_path);

// Makes sure the store holds the blob of the working file at the path; gives
// the FileRef with the blob actually stored.
client::Result<FileRef> ensure_file_blob(const Worktree& wt, const local::LocalStore& store, std::string_view path,
                                         const FileRef& ref);
// The same for many files: those whose blob the store lacks are read, hashed
// and compressed on all cores, a batch at a time (so that what is held in
// memory stays bounded), and inserted on the store's connection (in the
// caller's transaction when one is open). Each ref's blob becomes the id of
// the bytes read.
struct WorkingBlob {
  std::string_view path;
  FileRef* ref;
};
client::Result<void> ensure_file_blobs(const Worktree& wt, const local::LocalStore& store,
                                       const std::vector<WorkingBlob>& files);
// Whether this process has stored the blob from a working file (above) and
// found no conflict markers in it: a record then need not read it back to
// check.
bool stored_without_markers(const Hash& blob);

// Paths added, modified (blob), changed in mode (exec) or deleted, ordered
// by path then kind.
ChangeList diff_file_maps(const FileMap& old_map, const FileMap& new_map);

// One entry per change, in list order; a removal whose path is in `hidden`
// (the sources of renames) is left out.
ChangeList describe_file_changes(const std::vector<FileChange>& changes, const std::set<std::string>& hidden);

// Replaces the base file map; with a tree id it is taken as already stored.
void set_base_map(Worktree& wt, FileMap map, std::optional<Hash> tree_id);

}  // namespace trov::worktree
