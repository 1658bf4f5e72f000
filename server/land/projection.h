#pragma once

// Projections: carrying a changeset's stored changes over onto the mainline
// tip (and the changesets it builds on), lazily for rows marked stale and at
// once for the changesets a new revision touches.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/changeset.h"
#include "core/file_change.h"
#include "core/store.h"
#include "server/db/errors.h"
#include "server/land/hooks.h"
#include "server/land/rows.h"

namespace trov::projection {

struct Projection {
  std::vector<FileChange> changes;
  std::vector<Conflict> conflicts;
  int64_t base_seq = 0;
  int64_t stale_seq = 0;
  uint32_t version = 0;
};

db::ApiResult<db::ChangesetRow> project_changeset(sql::Conn& conn, db::ChangesetRow row);
db::ApiResult<std::vector<db::ChangesetRow>> project_changesets(sql::Conn& conn, std::vector<db::ChangesetRow> rows);
db::ApiResult<db::ChangesetRow> project_cached(sql::Conn& conn, const Store& store, db::ChangesetRow row);
db::ApiResult<std::optional<Projection>> compute_projection(sql::Conn& conn, const Store& store,
                                                            const db::ChangesetRow& row);
db::ApiResult<bool> record_projection(sql::Conn& conn, const Store& store, const db::ChangesetRow& row,
                                      const Projection& p);
db::ChangesetRow apply_projection(db::ChangesetRow row, const Projection& p, bool allow_conflicted);

}  // namespace trov::projection

namespace trov::ops {

// What the series below a changeset leaves at each path it touches (none:
// the path is deleted).
using Overlay = std::map<std::string, std::optional<FileRef>>;
Overlay after_chain_overlay(const std::vector<db::ChangesetRow>& chain);

// The series below `after`, farthest first, each row projected onto the tip.
db::ApiResult<std::vector<db::ChangesetRow>> load_after_chain(sql::Conn& conn, std::optional<Uuid> after);

// Projects the row onto tree `tree` of revision `seq` and records it; true
// when it came out conflicted.
db::ApiResult<bool> project_onto_tip(sql::Conn& conn, const Store& store, const Hash& tree, int64_t seq,
                                     const db::ChangesetRow& row, std::vector<EdgeUpdate>& edges);

// Rebases changes onto a tree as an overlay leaves it.
db::ApiResult<RebaseResult> rebase_onto(const Store& store, const std::vector<FileChange>& changes, const Hash& tree,
                                        const Overlay& overlay);

}  // namespace trov::ops
