#pragma once

// Moving between trees and flat file maps through a Store: listing, looking
// up one path, comparing two trees, applying changes, building a tree.
//
// Paths here come from trees and are not checked: before a path is used on a
// file system it goes through object::check_path (core/path.h), for example
// with object::checked_files.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/path.h"
#include "core/store.h"
#include "core/tree.h"

namespace trov {

// Path to file, ordered by the path's bytes.
using FileMap = std::map<std::string, FileRef>;
// Path to the file to set there, or none to remove it.
using ChangeMap = std::map<std::string, std::optional<FileRef>>;
// A path list: empty lets everything through.
using PathFilter = std::span<const std::string>;

// One changed path between two trees. A side is absent when it had no file
// there (nothing, or a directory).
struct PathChange {
  std::string path;
  std::optional<FileRef> old;
  std::optional<FileRef> new_;  // `new`

  bool operator==(const PathChange&) const = default;
};

namespace object {

// A file entry as a FileRef; a directory has none.
std::optional<FileRef> file_ref_of(const TreeEntry& entry);
// link wins over exec.
TreeEntry entry_of(const FileRef& ref);

// Every file under the root that the filter selects.
CoreResult<FileMap> list_files(const Store& store, const Hash& root, PathFilter filter);
// Adds the files under the tree `id`, whose own path is `prefix` ("" for the
// root), to `out`.
CoreResult<void> walk_tree(const Store& store, const Hash& id, std::string_view prefix, PathFilter filter,
                           FileMap& out);

// The file at `path`; none for a missing path, a directory, or a path that
// runs through a file.
CoreResult<std::optional<FileRef>> entry_at_path(const Store& store, const Hash& root, std::string_view path);

// Trees of one snapshot read through a store once each, for many lookups in
// it (checking every change of a land against the revision before it would
// otherwise decode the root tree once per change).
class TreeMemo {
 public:
  explicit TreeMemo(const Store& store) : store_(store) {}
  // The tree, read with get_tree the first time it is asked for; the pointer
  // stays valid as long as the memo.
  CoreResult<const Tree*> get(const Hash& id);
  // entry_at_path over the trees read so far.
  CoreResult<std::optional<FileRef>> entry_at_path(const Hash& root, std::string_view path);

 private:
  const Store& store_;
  std::unordered_map<Hash, Tree, HashHasher> trees_;
};

// Whether two files that differ only in their graph ids are a change: not
// for a worktree, whose files are bytes; yes for the server's mainline diff,
// whose readers need the new graph.
enum class GraphIds { Ignored, Compared };

// The changed paths between two trees, in tree order (a name's own change
// before the changes inside it). Files that differ only in their graph ids
// are changes only when `graphs` compares them.
CoreResult<std::vector<PathChange>> diff_trees(const Store& store, const Hash& old_root, const Hash& new_root,
                                               PathFilter filter, GraphIds graphs = GraphIds::Ignored);
// An absent id stands for an empty tree.
CoreResult<void> diff_walk(const Store& store, const std::optional<Hash>& old_id, const std::optional<Hash>& new_id,
                           std::string_view prefix, PathFilter filter, std::vector<PathChange>& out,
                           GraphIds graphs = GraphIds::Ignored);

// Applies the changes to the tree and gives the new root's id. Directories
// left empty disappear. Conflict when a file would replace a directory or a
// path runs through a file.
CoreResult<Hash> update_tree(const Store& store, const Hash& root, const ChangeMap& changes);

// The tree holding exactly these files (what some callers call build_tree).
CoreResult<Hash> tree_from_files(const Store& store, const FileMap& files);

// The file map with every path passed through check_path; the first path that
// breaks the rule fails. This is the form to hand to code that writes files.
CoreResult<std::map<CheckedPath, FileRef>> checked_files(const FileMap& files);

}  // namespace object
}  // namespace trov
