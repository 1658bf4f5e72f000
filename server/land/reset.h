#pragma once

// Resetting the mainline to an earlier revision's content: one new revision
// on top of the tip, the revisions after the target marked abandoned, their
// changesets archived and movable refs moved back. Two-phase: a dry run
// computes everything and writes nothing; the confirmation names the tip it
// was planned against.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/land/history.h"

namespace trov::reset {

struct ResetRequest {
  int64_t target = 0;
  std::optional<int64_t> expect_tip;
  bool dry_run = false;
  std::string reason;
};

struct ResetResult {
  int64_t target = 0;
  int64_t tip = 0;
  std::optional<int64_t> seq;
  Hash tree;
  std::vector<ops::LogEntry> abandoned;
  std::vector<ops::LandedRef> changesets;
  std::vector<std::pair<std::string, int64_t>> refs_moved;
  std::vector<std::string> tags;
  std::vector<ops::TaskRef> tasks_reopened;
  int64_t files_changed = 0;
  int64_t in_flight = 0;
  std::vector<Uuid> newly_conflicted;
};
json::Value to_json(const ResetResult& r);

// With `undone` (unland mode) those changesets go back in flight instead of
// archiving what landed after the target.
db::ApiResult<ResetResult> reset_mainline(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                                          const ResetRequest& req,
                                          const std::optional<std::vector<Uuid>>& undone = std::nullopt);
// The request's operation: admins only, one transaction, committed only
// when the reset was performed.
db::ApiResult<ResetResult> reset_mainline_checked(sql::Conn& conn, const db::Caller& caller,
                                                  const db::ProjectAccess& access, const ResetRequest& req);
// The same, run on its own through the runner.
db::ApiResult<ResetResult> reset_mainline_checked(const sql::Db& db, const sql::StopContext& stop,
                                                  const db::Caller& caller, const db::ProjectAccess& access,
                                                  const ResetRequest& req);

}  // namespace trov::reset

namespace trov::refs {

struct RefRow {
  std::string name;
  std::string kind;
  int64_t seq = 0;
};
db::ApiResult<std::vector<RefRow>> list_refs(sql::Conn& conn, int64_t project_id);
// Writes a ref through its log record and records "ref.set".
db::ApiResult<void> write_ref(sql::Conn& conn, const db::Caller& caller, int64_t project_id, const std::string& name,
                              int64_t seq, const Hash& tree, bool tag, bool automatic, bool reset);

}  // namespace trov::refs
