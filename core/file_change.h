#pragma once

// The units of a changeset's content.

#include <optional>
#include <string>
#include <vector>

#include "core/hash.h"

namespace trov {

// What a path points at in a changeset or a tree's file map.
struct FileRef {
  Hash blob;
  bool exec = false;
  bool link = false;
  std::optional<Hash> graph;

  auto operator<=>(const FileRef&) const = default;
  bool operator==(const FileRef&) const = default;
  // Same blob, exec and link (the graph is not compared).
  bool same_content(const FileRef& o) const { return blob == o.blob && exec == o.exec && link == o.link; }
};

// One changed path.
struct FileChange {
  std::string path;
  std::optional<FileRef> old;
  std::optional<FileRef> new_;  // `new` in every stored and wire form
  std::optional<std::string> renamed_from;
  std::vector<Hash> ops;

  bool operator==(const FileChange&) const = default;
  // False when old and new are both absent, or both present with equal blob, exec and link.
  bool changes_something() const {
    if (!old && !new_) return false;
    if (old && new_ && old->same_content(*new_)) return false;
    return true;
  }
  // old then new, each when present.
  std::vector<FileRef> file_refs() const {
    std::vector<FileRef> out;
    if (old) out.push_back(*old);
    if (new_) out.push_back(*new_);
    return out;
  }
};

// A file that a rebase could not combine cleanly.
struct Conflict {
  std::string path;
  std::string reason;
  std::vector<Hash> theirs;  // ascending, without repeats

  bool operator==(const Conflict&) const = default;
};

// The three texts that name the sides of a merge.
struct MergeLabels {
  std::string ours_label;
  std::string base_label;
  std::string theirs_label;
};

}  // namespace trov
