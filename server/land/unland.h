#pragma once

// Undoing lands: one new revision with the chosen lands' changes taken back
// out of the tip (or, when they are the newest revisions, a reset to the
// revision before them), their changesets back in flight. Two-phase like the
// reset.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/land/history.h"

namespace trov::unland {

struct UnlandRequest {
  std::vector<std::string> lands;
  std::optional<int64_t> expect_tip;
  bool dry_run = false;
  std::string reason;
};

struct UnlandResult {
  int64_t tip = 0;
  std::optional<int64_t> seq;
  Hash tree;
  std::vector<ops::LogEntry> lands;
  std::optional<int64_t> reset_to;
  std::vector<ops::LandedRef> changesets;
  std::vector<std::pair<std::string, int64_t>> refs_moved;
  std::vector<ops::TaskRef> tasks_reopened;
  int64_t files_changed = 0;
  int64_t in_flight = 0;
  std::vector<Uuid> newly_conflicted;
};

// Admins only, one transaction, committed only when the undo was performed.
db::ApiResult<UnlandResult> unland_lands(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                                         const UnlandRequest& req);
// The same, run on its own through the runner.
db::ApiResult<UnlandResult> unland_lands(const sql::Db& db, const sql::StopContext& stop, const db::Caller& caller,
                                         const db::ProjectAccess& access, const UnlandRequest& req);
db::ApiResult<std::vector<Uuid>> landed_changesets_of(sql::Conn& conn, int64_t project_id, int64_t seq);
db::ApiResult<std::optional<int64_t>> unlanded_by(sql::Conn& conn, int64_t project_id, int64_t seq);
db::ApiResult<Hash> revert_lands(sql::Conn& conn, const Store& store, int64_t project_id, const Hash& tip_tree,
                                 const std::vector<int64_t>& lands);
db::ApiResult<std::vector<Uuid>> reactivate_changesets(sql::Conn& conn, const Store& store,
                                                       const db::ProjectAccess& access, const Hash& old_tree,
                                                       const Hash& new_tree, int64_t seq,
                                                       const std::vector<FileChange>& changes,
                                                       const std::vector<Uuid>& ids, const std::string& now);

}  // namespace trov::unland
