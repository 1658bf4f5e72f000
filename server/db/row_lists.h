#pragma once

// Lists taken from the changeset rows an operation loaded: the rows of a
// path group, the stale ends of candidate conflict edges, the flagged rows'
// changes of one path, the ids still to load, and the ids and content hashes
// at positions of the rows. Positions come from the same row list; one
// outside it is an internal error of the caller, reported as a Store error.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/uuid.h"
#include "server/db/changesets.h"

namespace trov::conflicts {

using db::ChangesetRow;

using RowRef = std::reference_wrapper<const ChangesetRow>;

// Two rows that may conflict on a path.
struct CandidateEdge {
  size_t a = 0;
  size_t b = 0;
  std::string path;
};

// The rows at the positions of one path group, in position order.
CoreResult<std::vector<RowRef>> rows_at(std::span<const size_t> positions, std::span<const ChangesetRow> rows);
// For each edge, a and then b, kept when that row's projection is stale;
// not de-duplicated.
CoreResult<std::vector<size_t>> stale_endpoints(std::span<const CandidateEdge> edges,
                                                std::span<const ChangesetRow> rows);
// (row, its first FileChange of `path`) for every row whose id has a non-zero
// flag, in row order.
std::vector<std::pair<RowRef, std::reference_wrapper<const FileChange>>> flagged_changes_on_path(
    std::span<const ChangesetRow> rows, const std::unordered_map<Uuid, uint8_t, UuidHasher>& flags,
    std::string_view path);
// The ids of `wanted` that `at_hand` lacks, in `wanted`'s iteration order.
std::vector<Uuid> ids_not_loaded(const std::unordered_set<Uuid, UuidHasher>& wanted,
                                 const std::unordered_set<Uuid, UuidHasher>& at_hand);
// The ids of the rows at the positions.
CoreResult<std::vector<Uuid>> ids_at(std::span<const size_t> positions, std::span<const ChangesetRow> rows);

}  // namespace trov::conflicts

namespace trov::db {

// The id text of each listed row whose parallel entry is empty.
template <class Entry>
CoreResult<std::vector<std::string>> ids_without_entries(std::span<const size_t> positions,
                                                         std::span<const ChangesetRow> rows,
                                                         std::span<const std::optional<Entry>> entries);
// The content record hash of each listed row.
CoreResult<std::vector<Hash>> content_hashes_at(std::span<const size_t> positions, std::span<const ChangesetRow> rows);

CoreError position_outside(size_t position, size_t rows);

template <class Entry>
CoreResult<std::vector<std::string>> ids_without_entries(std::span<const size_t> positions,
                                                         std::span<const ChangesetRow> rows,
                                                         std::span<const std::optional<Entry>> entries) {
  std::vector<std::string> out;
  for (size_t p : positions) {
    if (p >= rows.size() || p >= entries.size()) return std::unexpected(position_outside(p, rows.size()));
    if (!entries[p]) out.push_back(rows[p].id.to_string());
  }
  return out;
}

}  // namespace trov::db
