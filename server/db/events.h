#pragma once

// The event log: the one write path into `events`, and views saved on lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "server/db/caller.h"
#include "server/sql/conn.h"

namespace trov::db {

// Records one event inside the caller's transaction. The detail is stored as
// compact JSON with object keys in ascending order. On PostgreSQL the insert
// holds a transaction-scoped lock until commit, so event ids become visible
// in increasing order and a reader that asks for ids above the last one it
// saw never skips one.
sql::DbResult<void> insert_event(sql::Conn& conn, const Caller& caller, std::optional<int64_t> project_id,
                                 std::string_view kind, json::Value detail);

// The advisory lock key that orders event inserts on PostgreSQL.
inline constexpr int64_t EVENTS_LOCK_KEY = 7243100013;

// Saved list views: name '' is the remembered filter of a list.
sql::DbResult<std::vector<std::pair<std::string, std::string>>> list_saved_views(sql::Conn& conn, int64_t user_id,
                                                                                 int64_t project_id,
                                                                                 std::string_view list);
sql::DbResult<std::optional<std::string>> saved_view_query(sql::Conn& conn, int64_t user_id, int64_t project_id,
                                                          std::string_view list, std::string_view name);
sql::DbResult<void> save_view(sql::Conn& conn, int64_t user_id, int64_t project_id, std::string_view list,
                              std::string_view name, std::string_view query);
sql::DbResult<void> delete_saved_view(sql::Conn& conn, int64_t user_id, int64_t project_id, std::string_view list,
                                      std::string_view name);

}  // namespace trov::db
