#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.h"
#include "core/tree_walk.h"

namespace trov::worktree {

// The base file map as stored in the local store, kept compactly (all paths
// in one buffer, no graph ids, which take no part in comparing bases): a
// snapshot that costs two allocations however large the map.
class StoredBase {
 public:
  StoredBase() = default;
  explicit StoredBase(const FileMap& map);

  // Adds an entry after all the others (paths must come in order).
  void append(std::string_view path, const FileRef& ref);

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

}  // namespace trov::worktree
