#pragma once

// Garbage collection of a local store, the list of worktrees that use it, and
// the merging of another store into it.

#include <cstdint>
#include <filesystem>
#include <set>
#include <vector>

#include "core/hash.h"
#include "lib/error.h"

namespace trov::local {

class LocalStore;

// Deletes every object whose rowid is at most the watermark and whose id is
// not in the keep set; gives the number deleted. Outside a caller's
// transaction it then gives free pages back and records meta 'gc_pages'.
client::Result<int64_t> gc(const LocalStore& store, const std::set<Hash>& keep, int64_t watermark);
// True without a 'gc_pages' row, or when the store has grown by more than a
// quarter since the last collection.
client::Result<bool> gc_due(const LocalStore& store);
// Page count minus free-list count.
client::Result<int64_t> used_pages(const LocalStore& store);

// The objects the changeset records that are not landed refer to: the blobs
// and graphs of their file changes, their ops and the changes of their
// conflicts, with what stored graphs and changes need to be read again
// (delta bases and changes, the blobs of genesis objects). When any record
// cannot be read it fails and names the records, so that a collection never
// runs on a partial keep set.
client::Result<std::set<Hash>> changeset_keep_set(const LocalStore& store);

// Registers a worktree root (a path registered already keeps its first time).
client::Result<void> add_worktree(const LocalStore& store, const std::filesystem::path& root);
client::Result<void> remove_worktree(const LocalStore& store, const std::filesystem::path& root);
// The registered roots in byte order of their text.
client::Result<std::vector<std::filesystem::path>> list_worktrees(const LocalStore& store);

// Copies the objects, changeset records and worktree rows of the store in
// `other_dir` into this one; rows already here win.
client::Result<void> merge_store(const LocalStore& store, const std::filesystem::path& other_dir);

}  // namespace trov::local
