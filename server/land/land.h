#pragma once

// Landing: resolving a land request into a plan, putting rows into land
// order, landing a resolved set as one new mainline revision, recording the
// revision, refreshing the changesets still in flight, and the land
// operation with the land queue after it.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/changeset.h"
#include "core/json.h"
#include "server/db/access.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/land/hooks.h"
#include "server/land/rows.h"
#include "server/sql/db.h"

namespace trov::ops {

struct LandRequest {
  std::vector<Uuid> changesets;
  std::optional<std::string> topic;
  std::map<Uuid, uint32_t> versions;
};

struct LandedRef {
  Uuid id{};
  std::string title;
  std::string owner;
};

struct LandResult {
  int64_t seq = 0;
  Hash tree;
  std::vector<LandedRef> landed;
  uint64_t files_changed = 0;
  uint64_t rebased = 0;
  std::vector<Uuid> newly_conflicted;
  std::vector<TaskRef> tasks_completed;
};
// The wire form, fields in their declared order.
json::Value to_json(const LandResult& r);

// A queued changeset and who queued it.
struct QueuedBy {
  Uuid changeset{};
  db::Caller caller;
};

struct RefreshResult {
  uint64_t rebased = 0;
  std::vector<Uuid> newly_conflicted;
};

using LandPlan = std::vector<db::ChangesetRow>;

db::ApiResult<LandPlan> resolve_land_request(sql::Conn& conn, const db::Caller& caller,
                                             const db::ProjectAccess& access, const LandRequest& req);
std::vector<db::ChangesetRow> order_by_after(std::vector<db::ChangesetRow> rows);

// The paths whose entries differ between two trees, as changes from one to the other.
db::ApiResult<std::vector<FileChange>> tree_changes(const Store& store, const Hash& from, const Hash& to);

// One rebase of several changesets, in land order, onto one tree.
CoreResult<RebaseResult> rebase_together(const Store& store, const Hash& tip_tree,
                                         const std::vector<LabeledChanges>& items);

db::ApiResult<std::vector<std::string>> rule_need_hints(sql::Conn& conn, const db::ProjectAccess& access,
                                                        const db::ChangesetRow& row);

// Writes the lands, mainline and mainline_changes rows of revision `seq`.
db::ApiResult<void> record_land(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                                int64_t seq, const Hash& tree, const std::vector<FileChange>& changes,
                                const std::vector<std::string>& changeset_ids, const std::optional<json::Value>& queued_by,
                                const std::string& created_at);

db::ApiResult<RefreshResult> refresh_in_flight(sql::Conn& conn, const Store& store, const db::ProjectAccess& access,
                                               const Hash& old_tree, const Hash& new_tree, int64_t seq,
                                               const std::vector<FileChange>& changes, const std::set<Uuid>& left_out,
                                               std::vector<EdgeUpdate> edges);

// Lands the rows as one revision; ends the transaction it is given.
db::ApiResult<LandResult> land_changesets(sql::Conn& conn, sql::Tx tx, const db::Caller& caller,
                                          const db::ProjectAccess& access, LandPlan plan,
                                          const std::vector<QueuedBy>& queued);

db::ApiResult<LandResult> land(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                               LandRequest req);

// The land request's database operation: the land, then the project's queue
// (whose outcome never changes the answer).
db::ApiResult<LandResult> land_request(sql::Conn& conn, const db::Caller& caller, const std::string& project,
                                       LandRequest req);
// The same operation run on its own through the runner.
db::ApiResult<LandResult> land_request(const sql::Db& db, const sql::StopContext& stop, const db::Caller& caller,
                                       const std::string& project, LandRequest req);

// Lands what the project's queue allows; the results of the lands made.
db::ApiResult<std::vector<LandResult>> process_land_queue(sql::Conn& conn, int64_t project_id);

}  // namespace trov::ops
