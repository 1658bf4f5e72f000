#pragma once

// One worktree in memory for the length of a command: found from a
// directory, loaded from its .trov files and saved back. Save keeps the base
// file map as a tree in the local store and rewrites the index,
// worktree.json and applied.json only when their bytes change.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/tree_walk.h"
#include "lib/error.h"
#include "lib/local/store.h"
#include "lib/worktree/state.h"

namespace trov::worktree {

// The base file map as stored in the local store, kept compactly (all paths
// in one buffer, no graph ids, which take no part in comparing bases): a
// snapshot that costs two allocations however large the map.
class StoredBase {
 public:
  StoredBase() = default;
  explicit StoredBase(const FileMap& map);

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  void clear();
  // The same paths with the same blob, exec and link (graph ids aside).
  bool same_as(const FileMap& map) const;
  // What turns this map into `map`, by path: each path of `map` that is new
  // or differs (blob, exec, link) with its entry, each path gone as a removal.
  ChangeMap changes_to(const FileMap& map) const;

 private:
  struct Entry {
    uint32_t offset = 0;
    uint32_t length = 0;
    Hash blob;
    bool exec = false;
    bool link = false;
  };
  std::string_view path(const Entry& e) const { return std::string_view(paths_).substr(e.offset, e.length); }
  bool same(const Entry& e, const FileRef& r) const { return e.blob == r.blob && e.exec == r.exec && e.link == r.link; }
  std::string paths_;
  std::vector<Entry> entries_;
};

struct Worktree {
  std::filesystem::path root;
  WorktreeState state;
  Bytes index_bytes;  // the index file as last read or written, digest included
  std::filesystem::path data_dir;
  FileMap base;
  AppliedChanges applied;
  StatCache index;
  // The base file map as stored under state.base_root, as far as this
  // process knows.
  StoredBase stored_base;
};

// Base entries are equal when blob, exec and link are (graph ids aside).
bool same_base(const FileMap& a, const FileMap& b);

// The nearest of dir and its ancestors holding .trov/worktree.json as a file.
std::optional<std::filesystem::path> find_root(const std::filesystem::path& dir);

client::Result<Worktree> load(const std::filesystem::path& root, const std::filesystem::path& data_dir);
client::Result<void> save(Worktree& wt);

// lock, then load.
client::Result<Worktree> open(const std::filesystem::path& root, const std::filesystem::path& data_dir);
// find_root, then open; none when dir is in no worktree.
client::Result<std::optional<Worktree>> discover(const std::filesystem::path& dir,
                                                 const std::filesystem::path& data_dir);

// Makes .trov under root, takes the lock (kept), and saves a new worktree
// with the given state and base file map, an empty index and nothing applied.
client::Result<Worktree> create(const std::filesystem::path& root, const std::filesystem::path& data_dir,
                                WorktreeState state, FileMap base);

// The worktree's local store.
client::Result<local::LocalStore> open_store(const Worktree& wt);
client::Result<local::LocalStore> open_store_of(const std::filesystem::path& data_dir, const WorktreeState& state);

// Writes a sibling ".tmp" and renames it over the path.
client::Result<void> write_file_atomic(const std::filesystem::path& path, BytesView bytes);

// Rewrites worktree.json for a moved project when it names server and
// project; true when rewritten.
client::Result<bool> retarget_state(const std::filesystem::path& root, std::string_view server,
                                    std::string_view project, std::string_view new_server,
                                    std::string_view new_project);

std::filesystem::path abs_path(const Worktree& wt, std::string_view path);

}  // namespace trov::worktree
