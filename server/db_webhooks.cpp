/*
 * Reads a project's events in id order and gives webhook delivery its database steps. The store's
 * methods each run one operation through the blocking helper with a null stop flag, and leave the
 * SQL to events_after here or to the webhook functions of the api namespace. Reading events moves
 * no cursor; progress is recorded by a separate call.
 */
#include "server/db_webhooks.h"

#include "core/json.h"
#include "server/http/blocking.h"

namespace trov {

namespace db {

sql::DbResult<std::vector<api::EventInfo>> events_after(sql::Conn& conn, int64_t project_id, int64_t after,
                                                        int64_t max) {
  // The left joins keep events that have no user or persona, with empty names. Ordering by id lets
  // the last id returned serve as the next `after`: with ids 5, 8, 9 and 12, after 7 and max 2
  // give 8 and 9, and after 9 then gives 12.
  auto st = TROV_TRY(conn.prepare(
      "SELECT e.id, e.kind, COALESCE(u.name, ''), COALESCE(p.name, ''), e.detail, e.created_at\n"
      "FROM events e LEFT JOIN users u ON u.id = e.user_id LEFT JOIN personas p ON p.id = e.persona_id\n"
      "WHERE e.project_id = ?1 AND e.id > ?2 ORDER BY e.id LIMIT ?3"));
  auto rows = TROV_TRY(st.query_map({project_id, after, max}, [](const sql::Row& r) -> sql::DbResult<api::EventInfo> {
    api::EventInfo e;
    e.id = TROV_TRY(r.get_i64(0));
    e.kind = TROV_TRY(r.get_string(1));
    e.user = TROV_TRY(r.get_string(2));
    e.persona = TROV_TRY(r.get_string(3));
    std::string detail = TROV_TRY(r.get_string(4));
    auto parsed = json::parse(detail);
    // Detail that doesn't parse becomes a default JSON value, so one bad row can't fail the batch
    // and hold up the events behind it.
    e.detail = parsed ? std::move(*parsed) : json::Value();
    e.created_at = TROV_TRY(r.get_string(5));
    return e;
  }));
  return rows.collect();
}

}  // namespace db

namespace api {

sql::DbResult<std::vector<EventInfo>> webhook_events(sql::Conn& conn, int64_t project_id, int64_t after) {
  return db::events_after(conn, project_id, after, 100);
}

}  // namespace api

namespace server {

std::expected<std::vector<api::WebhookDelivery>, ApiError> DbWebhookStore::live_webhooks() {
  return api::blocking(db_, nullptr, [](sql::Conn& c) { return api::live_webhooks(c); });
}

std::expected<std::vector<api::EventInfo>, ApiError> DbWebhookStore::events_after(int64_t project_id, int64_t after,
                                                                                 int64_t max) {
  return api::blocking(db_, nullptr, [&](sql::Conn& c) { return db::events_after(c, project_id, after, max); });
}

std::expected<void, ApiError> DbWebhookStore::set_last_error(int64_t id, const std::string& error) {
  return api::blocking(db_, nullptr, [&](sql::Conn& c) -> sql::DbResult<void> {
    TROV_TRY(api::set_webhook_error(c, id, error));
    return {};
  });
}

std::expected<void, ApiError> DbWebhookStore::record_progress(int64_t id, int64_t cursor,
                                                              const std::optional<std::string>& error,
                                                              int64_t read_cursor) {
  return api::blocking(db_, nullptr,
                       [&](sql::Conn& c) { return api::advance_webhook(c, id, cursor, error, read_cursor); });
}

}  // namespace server

}  // namespace trov
