/*
 * Turns stored directory trees into flat path-to-file results, compares two trees, and writes
 * changed trees back, all through a Store. Listing and diffing go down with an explicit stack of
 * frames over one shared path buffer; each frame keeps the length of its own directory's path.
 * Updating applies the changes of one level on the way down and writes a directory only after the
 * changed directories below it, because its entries hold their ids. Single lookups go through
 * TreeMemo, which keeps the trees it has read.
 */
#include "core/tree_walk.h"

#include <algorithm>
#include <deque>
#include <iterator>

#include "core/quote.h"

namespace trov::object {

namespace {

// The full path of an entry of the directory whose own path is the first
// `prefix_len` bytes of `path`: "prefix/name", or just the name at the top.
// The walks below keep one path buffer for the whole descent, so a deep tree
// costs memory in proportion to its depth, not to its depth squared.
void enter_name(std::string& path, size_t prefix_len, std::string_view name) {
  // Cuts off whatever the previous sibling and its descent left: "src/a/x.c" with prefix_len 3 and
  // the name "b" becomes "src", then "src/b".
  path.resize(prefix_len);
  if (prefix_len) path += '/';
  path.append(name);
}

}  // namespace

std::optional<FileRef> file_ref_of(const TreeEntry& entry) {
  FileRef ref{.blob = entry.hash, .graph = entry.graph};
  switch (entry.kind) {
    case EntryKind::Dir: return std::nullopt;
    case EntryKind::File: break;
    case EntryKind::Exec: ref.exec = true; break;
    case EntryKind::Link: ref.link = true; break;
  }
  return ref;
}

// Never gives a Dir entry; update_tree builds those itself from the ids of the subtrees it writes.
TreeEntry entry_of(const FileRef& ref) {
  EntryKind kind = ref.link ? EntryKind::Link : ref.exec ? EntryKind::Exec : EntryKind::File;
  return TreeEntry{.kind = kind, .hash = ref.blob, .graph = ref.graph};
}

CoreResult<FileMap> list_files(const Store& store, const Hash& root, PathFilter filter) {
  FileMap out;
  TROV_TRY(walk_tree(store, root, "", filter, out));
  return out;
}

CoreResult<void> walk_tree(const Store& store, const Hash& id, std::string_view prefix, PathFilter filter,
                           FileMap& out) {
  // Depth first in name order, with an explicit stack: trees come from outside.
  struct Frame {
    Tree tree;
    std::map<std::string, TreeEntry>::const_iterator next;
    size_t prefix_len;
  };
  std::deque<Frame> stack;  // frames never move, so their iterators stay valid
  std::string path(prefix);
  auto enter = [&](const Hash& tree_id) -> CoreResult<void> {
    // At this point path is the directory's own path: the given prefix for the first frame, later
    // what enter_name has just built.
    Frame& f = stack.emplace_back(Frame{TROV_TRY(store.get_tree(tree_id)), {}, path.size()});
    // Taken once the frame is in the deque, so that it points into the stored tree and not into
    // the temporary.
    f.next = f.tree.entries.begin();
    return {};
  };
  TROV_TRY(enter(id));
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.tree.entries.end()) {
      stack.pop_back();
      continue;
    }
    // Steps on before any descent, so the loop resumes at the next sibling when the child's frame
    // is popped.
    const auto& [name, entry] = *f.next++;
    enter_name(path, f.prefix_len, name);
    if (entry.kind == EntryKind::Dir) {
      // A directory the filter rules out is skipped without reading its tree.
      if (path_related(path, filter)) TROV_TRY(enter(entry.hash));
    } else if (path_under(path, filter)) {
      // file_ref_of gives none only for Dir, handled above, so there is a value here. A path
      // already in the caller's map is overwritten.
      out.insert_or_assign(path, *file_ref_of(entry));
    }
  }
  return {};
}

CoreResult<std::optional<FileRef>> entry_at_path(const Store& store, const Hash& root, std::string_view path) {
  TreeMemo trees(store);
  return trees.entry_at_path(root, path);
}

CoreResult<const Tree*> TreeMemo::get(const Hash& id) {
  auto it = trees_.find(id);
  // A failed read returns before anything is stored, so a later call tries again. Rehashing an
  // unordered_map does not move its elements, which keeps earlier pointers valid.
  if (it == trees_.end()) it = trees_.emplace(id, TROV_TRY(store_.get_tree(id))).first;
  return &it->second;
}

// Takes one name per round: "src/a.c" finds "src" in the root, loads that tree, then finds "a.c",
// which has no slash and ends the walk. A trailing slash makes the last lookup one for the empty
// name.
CoreResult<std::optional<FileRef>> TreeMemo::entry_at_path(const Hash& root, std::string_view path) {
  const Tree* tree = TROV_TRY(get(root));
  while (true) {
    size_t slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    auto it = tree->entries.find(std::string(name));
    if (it == tree->entries.end()) return std::nullopt;
    if (slash == std::string_view::npos) return file_ref_of(it->second);
    // Must come before get: the hash of any other kind names a blob, not a tree.
    if (it->second.kind != EntryKind::Dir) return std::nullopt;
    tree = TROV_TRY(get(it->second.hash));
    path.remove_prefix(slash + 1);
  }
}

CoreResult<std::vector<PathChange>> diff_trees(const Store& store, const Hash& old_root, const Hash& new_root,
                                               PathFilter filter, GraphIds graphs) {
  std::vector<PathChange> out;
  TROV_TRY(diff_walk(store, old_root, new_root, "", filter, out, graphs));
  return out;
}

CoreResult<void> diff_walk(const Store& store, const std::optional<Hash>& old_id, const std::optional<Hash>& new_id,
                           std::string_view prefix, PathFilter filter, std::vector<PathChange>& out,
                           GraphIds graphs) {
  struct Frame {
    Tree old_tree, new_tree;
    std::vector<std::string> names;
    size_t next = 0;
    size_t prefix_len = 0;
  };
  std::deque<Frame> stack;
  std::string path(prefix);
  auto enter = [&](const std::optional<Hash>& a, const std::optional<Hash>& b) -> CoreResult<void> {
    // Equal ids mean equal content, so a whole unchanged subtree is passed over without a read.
    if (a && b && *a == *b) return {};
    if (!a && !b) return {};
    // An absent side keeps its default empty tree, so each name on the other side comes out as
    // present on one side only.
    Frame f;
    if (a) f.old_tree = TROV_TRY(store.get_tree(*a));
    if (b) f.new_tree = TROV_TRY(store.get_tree(*b));
    f.prefix_len = path.size();
    f.names.reserve(f.old_tree.entries.size() + f.new_tree.entries.size());
    auto key = [](const auto& kv) -> const std::string& { return kv.first; };
    auto oi = f.old_tree.entries.begin(), oe = f.old_tree.entries.end();
    auto ni = f.new_tree.entries.begin(), ne = f.new_tree.entries.end();
    // Merges two sorted name lists, taking a shared name once: {a, c} and {b, c} give a, b, c.
    while (oi != oe || ni != ne) {
      if (ni == ne || (oi != oe && key(*oi) < key(*ni))) {
        f.names.push_back((oi++)->first);
      } else if (oi == oe || key(*ni) < key(*oi)) {
        f.names.push_back((ni++)->first);
      } else {
        f.names.push_back(oi->first);
        ++oi;
        ++ni;
      }
    }
    stack.push_back(std::move(f));
    return {};
  };
  TROV_TRY(enter(old_id, new_id));
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = f.names[f.next++];
    auto oit = f.old_tree.entries.find(name);
    auto nit = f.new_tree.entries.find(name);
    const TreeEntry* oe = oit == f.old_tree.entries.end() ? nullptr : &oit->second;
    const TreeEntry* ne = nit == f.new_tree.entries.end() ? nullptr : &nit->second;
    if (oe && ne && *oe == *ne) continue;
    std::optional<FileRef> old_file = oe ? file_ref_of(*oe) : std::nullopt;
    std::optional<FileRef> new_file = ne ? file_ref_of(*ne) : std::nullopt;
    std::optional<Hash> old_sub, new_sub;
    if (oe && oe->kind == EntryKind::Dir) old_sub = oe->hash;
    if (ne && ne->kind == EntryKind::Dir) new_sub = ne->hash;
    // Due when just one side is a file, or both are and they differ. Two directories are never due
    // themselves; their differences come from the descent below.
    bool due = old_file.has_value() != new_file.has_value() ||
               (old_file && new_file &&
                (graphs == GraphIds::Compared ? *old_file != *new_file : !old_file->same_content(*new_file)));
    enter_name(path, f.prefix_len, name);
    if (due && path_under(path, filter)) out.push_back(PathChange{path, old_file, new_file});
    // When a file became a directory, its removal was pushed just above, and this descent then
    // reports the files inside as new.
    if ((old_sub || new_sub) && path_related(path, filter)) TROV_TRY(enter(old_sub, new_sub));
  }
  return {};
}

namespace {

// The changes below one directory, keyed by the rest of their paths. The keys
// are views into the caller's change map and the values point into it, so a
// change map with a very deep path costs memory in proportion to the path,
// not to its length times its depth.
using SubChanges = std::map<std::string_view, const std::optional<FileRef>*>;

// One directory being rebuilt. The views point into the caller's ChangeMap, which has to outlive
// the whole update.
struct UpdateFrame {
  Tree work;
  std::map<std::string_view, SubChanges> dirs;  // changes below each directory name
  std::map<std::string_view, SubChanges>::const_iterator next;
  std::string_view pending;  // the directory whose subtree is being built
};

// Reads the starting tree and applies the changes at this level (the first
// pass); changes below a directory are collected for the second pass.
CoreResult<void> open_level(const Store& store, const Hash& start, const SubChanges& changes,
                            std::deque<UpdateFrame>& stack) {
  UpdateFrame f;
  f.work = TROV_TRY(store.get_tree(start));
  for (const auto& [path, value] : changes) {
    size_t slash = path.find('/');
    if (slash != std::string_view::npos) {
      // "a/b/c" is kept under "a" as "b/c", and split again when that level is opened.
      f.dirs[path.substr(0, slash)].insert_or_assign(path.substr(slash + 1), value);
      continue;
    }
    auto it = f.work.entries.find(std::string(path));
    bool is_dir = it != f.work.entries.end() && it->second.kind == EntryKind::Dir;
    // Removing a name that is missing or is a directory does nothing.
    if (!*value) {
      if (it != f.work.entries.end() && !is_dir) f.work.entries.erase(it);
    } else if (is_dir) {
      // The directory counts as it was read: removing all its files in the same change map does
      // not avoid this conflict.
      return std::unexpected(
          CoreError::conflict("cannot write file " + quoted(path) + ": a directory with that name exists"));
    } else {
      f.work.entries.insert_or_assign(std::string(path), entry_of(**value));
    }
  }
  UpdateFrame& placed = stack.emplace_back(std::move(f));
  // Set only after the move: with no dirs, begin() is end(), and an end iterator need not carry
  // over to the map moved into.
  placed.next = placed.dirs.begin();
  return {};
}

}  // namespace

CoreResult<Hash> update_tree(const Store& store, const Hash& root, const ChangeMap& changes) {
  // Post-order over the directories that have changes, with an explicit stack.
  SubChanges top;
  // The change map is already in byte order, so each key belongs at the end.
  for (const auto& [path, value] : changes) top.emplace_hint(top.end(), path, &value);
  std::deque<UpdateFrame> stack;
  TROV_TRY(open_level(store, root, top, stack));
  std::optional<Hash> finished;  // the id of the subtree just written
  while (true) {
    UpdateFrame& f = stack.back();
    if (finished) {
      // Dropping an emptied child can empty its parent too: removing the only file "a/b/c" takes
      // out b, then a. This relies on put_tree giving empty_tree_id() for no entries. The root's
      // id is returned even then.
      if (*finished == empty_tree_id())
        f.work.entries.erase(std::string(f.pending));
      else
        f.work.entries.insert_or_assign(std::string(f.pending), TreeEntry{.kind = EntryKind::Dir, .hash = *finished});
      finished.reset();
    }
    if (f.next == f.dirs.end()) {
      Hash id = TROV_TRY(store.put_tree(f.work));
      stack.pop_back();
      if (stack.empty()) return id;
      finished = id;
      continue;
    }
    const auto& [name, sub_changes] = *f.next++;
    auto it = f.work.entries.find(std::string(name));
    // A new directory starts from the empty tree, which open_level reads like any other id, so the
    // store must be able to answer for it.
    Hash start = empty_tree_id();
    // Looks at the entries after this level's own changes, so removing the file "a" and setting
    // "a/b" works in one update.
    if (it != f.work.entries.end()) {
      if (it->second.kind == EntryKind::Dir) {
        start = it->second.hash;
      } else {
        // Removals below a file have nothing to remove and are skipped; a single path to set there
        // is a conflict.
        bool sets = std::any_of(sub_changes.begin(), sub_changes.end(), [](const auto& kv) { return kv.second->has_value(); });
        if (sets)
          return std::unexpected(
              CoreError::conflict(std::string("cannot create ").append(name) + "/...: " + quoted(name) + " is a file"));
        continue;
      }
    }
    // Recorded before the child's frame goes on top; it is read again when that subtree's id comes
    // back in finished.
    f.pending = name;
    TROV_TRY(open_level(store, start, sub_changes, stack));
  }
}

// Files at both "a" and "a/b" cannot share a tree and end in update_tree's conflict.
CoreResult<Hash> tree_from_files(const Store& store, const FileMap& files) {
  ChangeMap changes;
  for (const auto& [path, ref] : files) changes.emplace_hint(changes.end(), path, ref);
  return update_tree(store, empty_tree_id(), changes);
}

CoreResult<std::map<CheckedPath, FileRef>> checked_files(const FileMap& files) {
  std::map<CheckedPath, FileRef> out;
  for (const auto& [path, ref] : files) out.emplace_hint(out.end(), TROV_TRY(check_path(path)), ref);
  return out;
}

}  // namespace trov::object
