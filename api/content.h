#pragma once

// The content answers: a tree at a mainline revision and the difference
// between two revisions (written by the server only).

#include <cstdint>
#include <type_traits>
#include <vector>

#include "api/shared_records.h"
#include "core/file_change.h"
#include "core/hash.h"

namespace trov::api {

using records::FileEntry;

struct TreeListing {
  uint64_t seq = 0;
  Hash tree;
  std::vector<FileEntry> files;
  bool operator==(const TreeListing&) const = default;
};

struct TreeDiff {
  uint64_t from = 0;
  uint64_t to = 0;
  Hash tree;
  std::vector<FileChange> changes;
  bool operator==(const TreeDiff&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<TreeListing>);
const json::RecordDesc& json_record(std::type_identity<TreeDiff>);

}  // namespace trov::api
