/*
 * Picks ids, hashes, rows and changes out of changeset rows that are already in memory. Functions
 * that take positions check each one and give up the whole list at the first that is out of range.
 * ids_at and content_hashes_at return copies, while rows_at and flagged_changes_on_path return
 * references into the rows.
 */
#include "server/db/row_lists.h"

#include <fmt/format.h>

namespace trov::db {

// Positions count from 0, so with 3 rows loaded position 2 is the last good one and 3 gives this
// error.
CoreError position_outside(size_t position, size_t rows) {
  return CoreError::store(fmt::format("row position {} is outside the {} loaded rows", position, rows));
}

CoreResult<std::vector<Hash>> content_hashes_at(std::span<const size_t> positions,
                                                std::span<const ChangesetRow> rows) {
  std::vector<Hash> out;
  out.reserve(positions.size());
  for (size_t p : positions) {
    if (p >= rows.size()) return std::unexpected(position_outside(p, rows.size()));
    out.push_back(rows[p].content);
  }
  return out;
}

}  // namespace trov::db

namespace trov::conflicts {

// The result refers to the caller's rows, which must neither move nor be destroyed while it is in
// use.
CoreResult<std::vector<RowRef>> rows_at(std::span<const size_t> positions, std::span<const ChangesetRow> rows) {
  std::vector<RowRef> out;
  out.reserve(positions.size());
  for (size_t p : positions) {
    if (p >= rows.size()) return std::unexpected(db::position_outside(p, rows.size()));
    out.emplace_back(rows[p]);
  }
  return out;
}

// With row 0 stale, the edges (0,1) and (0,2) give 0 twice.
CoreResult<std::vector<size_t>> stale_endpoints(std::span<const CandidateEdge> edges,
                                                std::span<const ChangesetRow> rows) {
  std::vector<size_t> out;
  for (const auto& e : edges)
    for (size_t p : {e.a, e.b}) {
      if (p >= rows.size()) return std::unexpected(db::position_outside(p, rows.size()));
      if (rows[p].stale_seq) out.push_back(p);
    }
  return out;
}

std::vector<std::pair<RowRef, std::reference_wrapper<const FileChange>>> flagged_changes_on_path(
    std::span<const ChangesetRow> rows, const std::unordered_map<Uuid, uint8_t, UuidHasher>& flags,
    std::string_view path) {
  std::vector<std::pair<RowRef, std::reference_wrapper<const FileChange>>> out;
  for (const auto& row : rows) {
    auto f = flags.find(row.id);
    // A row without a flag entry is treated like one whose flag is 0.
    if (f == flags.end() || f->second == 0) continue;
    for (const auto& fc : row.changes)
      if (fc.path == path) {
        out.emplace_back(row, fc);
        // One entry per row at most, even if the path occurs again.
        break;
      }
  }
  return out;
}

// The order of a hash set is unspecified, so callers can't rely on it.
std::vector<Uuid> ids_not_loaded(const std::unordered_set<Uuid, UuidHasher>& wanted,
                                 const std::unordered_set<Uuid, UuidHasher>& at_hand) {
  std::vector<Uuid> out;
  for (const auto& id : wanted)
    if (!at_hand.contains(id)) out.push_back(id);
  return out;
}

CoreResult<std::vector<Uuid>> ids_at(std::span<const size_t> positions, std::span<const ChangesetRow> rows) {
  std::vector<Uuid> out;
  out.reserve(positions.size());
  for (size_t p : positions) {
    if (p >= rows.size()) return std::unexpected(db::position_outside(p, rows.size()));
    out.push_back(rows[p].id);
  }
  return out;
}

}  // namespace trov::conflicts
