/*
 * Appends events and keeps each user's saved list queries. An event goes in under a lock on
 * PostgreSQL, so that ids become visible in order. Saved views live in list_filters, keyed by
 * user, project, list and name, and the functions for them pass database errors on to the caller.
 */
#include "server/db/events.h"

#include <fmt/format.h>

#include "core/hash.h"
#include "server/db/decoders.h"
#include "server/db/rows.h"

namespace trov::db {

using sql::DbResult;

DbResult<void> insert_event(sql::Conn& conn, const Caller& caller, std::optional<int64_t> project_id,
                            std::string_view kind, json::Value detail) {
  // Sorted keys make the stored text independent of the order in which the detail was built.
  std::string text = json::to_string(detail, json::Style{.sort_keys = true});
  // Identity values are taken before commit; without this lock a later id
  // could commit first and a reader past it would never see the earlier one.
  if (conn.is_postgres())
    TROV_TRY(conn.execute_batch(fmt::format("SELECT pg_advisory_xact_lock({})", EVENTS_LOCK_KEY)));
  TROV_TRY(conn.execute(
      "INSERT INTO events (project_id, user_id, persona_id, kind, detail, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {project_id, caller.user_id, caller.persona_id, kind, text, format_now_rfc3339()}));
  return {};
}

DbResult<std::vector<std::pair<std::string, std::string>>> list_saved_views(sql::Conn& conn, int64_t user_id,
                                                                            int64_t project_id,
                                                                            std::string_view list) {
  return query_all<std::pair<std::string, std::string>>(
      conn,
      "SELECT name, query FROM list_filters WHERE user_id = ?1 AND project_id = ?2 AND list = ?3 AND name <> '' "
      "ORDER BY name",
      {user_id, project_id, list}, decode_row_text2);
}

DbResult<std::optional<std::string>> saved_view_query(sql::Conn& conn, int64_t user_id, int64_t project_id,
                                                     std::string_view list, std::string_view name) {
  auto q = query_row<std::string>(
      conn, "SELECT query FROM list_filters WHERE user_id = ?1 AND project_id = ?2 AND list = ?3 AND name = ?4",
      {user_id, project_id, list, name}, [](const sql::Row& r) { return r.get_string(0); });
  if (q) return std::optional<std::string>(std::move(*q));
  // A view that does not exist is a normal answer, an empty optional inside a successful result.
  // Other failures stay errors.
  if (q.error().kind() == sql::DbError::Kind::QueryReturnedNoRows) return std::optional<std::string>();
  return std::unexpected(std::move(q).error());
}

DbResult<void> save_view(sql::Conn& conn, int64_t user_id, int64_t project_id, std::string_view list,
                         std::string_view name, std::string_view query) {
  // Saving under an existing name replaces its query and time in one statement. ON CONFLICT needs
  // a unique index on exactly these four columns.
  TROV_TRY(conn.execute(
      "INSERT INTO list_filters (user_id, project_id, list, name, query, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT (user_id, project_id, list, name) DO UPDATE SET query = excluded.query, updated_at = "
      "excluded.updated_at",
      {user_id, project_id, list, name, query, format_now_rfc3339()}));
  return {};
}

DbResult<void> delete_saved_view(sql::Conn& conn, int64_t user_id, int64_t project_id, std::string_view list,
                                 std::string_view name) {
  // The affected row count is not checked, so deleting a name that does not exist also succeeds.
  TROV_TRY(conn.execute(
      "DELETE FROM list_filters WHERE user_id = ?1 AND project_id = ?2 AND list = ?3 AND name = ?4",
      {user_id, project_id, list, name}));
  return {};
}

}  // namespace trov::db
