#pragma once

// The mainline's history: the log (newest first, by path or one revision),
// search with a total and paging, the landers, and the readers of the reset
// and unland rows that mark revisions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "server/db/access.h"
#include "server/db/errors.h"
#include "server/land/land.h"
#include "server/sql/db.h"

namespace trov::ops {

struct LogEntry {
  int64_t seq = 0;
  Hash tree;
  std::string created_at;
  std::optional<std::string> user;
  std::optional<std::string> persona;
  std::vector<LandedRef> changesets;
  int64_t files_changed = 0;
  std::optional<int64_t> abandoned_by;
  std::optional<int64_t> reset_to;
  std::optional<int64_t> unlanded_by;
  std::vector<int64_t> unlands;
};
json::Value to_json(const LogEntry& e);
json::Value to_json(const LandedRef& r);

// The changesets a land's `changesets` text names, those that still exist.
db::ApiResult<std::vector<LandedRef>> landed_refs(sql::Conn& conn, const std::optional<std::string>& changesets);

db::ApiResult<std::vector<LogEntry>> mainline_log(sql::Conn& conn, const db::ProjectAccess& access,
                                                  const std::optional<std::string>& path, std::optional<int64_t> seq,
                                                  int64_t limit);

struct MainlineSearch {
  std::string q, who, path, since, until;
};
db::ApiResult<std::pair<std::vector<LogEntry>, int64_t>> search_mainline(sql::Conn& conn,
                                                                         const db::ProjectAccess& access,
                                                                         const MainlineSearch& search, int64_t offset,
                                                                         int64_t limit,
                                                                         const sql::StopContext& stop = {});
// Fails when the request's client has gone or the time limit has passed.
db::ApiResult<void> check_stop(const sql::StopContext& stop, std::chrono::steady_clock::time_point started);
db::ApiResult<std::vector<std::string>> list_landers(sql::Conn& conn, const db::ProjectAccess& access);

}  // namespace trov::ops

namespace trov::unland {
db::ApiResult<std::vector<int64_t>> unlands_of(sql::Conn& conn, int64_t project_id, int64_t seq);
}

namespace trov::reset {
db::ApiResult<std::optional<int64_t>> abandoned_by(sql::Conn& conn, int64_t project_id, int64_t seq);
db::ApiResult<std::optional<int64_t>> reset_target(sql::Conn& conn, int64_t project_id, int64_t seq);
}  // namespace trov::reset
