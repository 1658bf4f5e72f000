#pragma once

// What a local store still needs: starting from the trees, file references
// and file changes that worktrees, changeset records and undo snapshots name,
// the walk follows the references between stored objects and collects every
// id it meets (present in the store or not) into one keep set. Read-only; it
// never asks a server. Garbage collection deletes what the set lacks.

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/file_change.h"
#include "core/hash.h"
#include "lib/error.h"

namespace trov::local {

class LocalStore;

struct Reachable {
  const LocalStore* store = nullptr;
  // Every id found reachable: the result.
  std::unordered_set<Hash, HashHasher> ids;
  // Tree id -> whether the graphs of its files were followed when it was walked.
  std::unordered_map<Hash, bool, HashHasher> trees;
};

Reachable new_reachable(const LocalStore& store);

// Walks a tree and its subtrees: keeps their blobs and, with
// `follow_graphs`, walks the files' graphs. A tree walked without graphs is
// walked again when graphs are asked for later.
client::Result<void> collect_reachable(Reachable& r, const Hash& root, bool follow_graphs);
// A graph object: its changes, and for a delta its changes and its base chain
// (up to the empty graph, which is never read).
client::Result<void> reach_graph(Reachable& r, const Hash& id);
// A change object; a genesis object also keeps the blob it names.
client::Result<void> reach_change(Reachable& r, const Hash& id);
// The file's blob, and its graph when it has one and graphs are followed.
client::Result<void> reach_file_ref(Reachable& r, const FileRef& file, bool follow_graphs);
// For each change: the blob and graph of each side (old, then new), then its ops.
client::Result<void> reach_file_changes(Reachable& r, const std::vector<FileChange>& changes);

}  // namespace trov::local
