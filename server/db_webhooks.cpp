#include "server/db_webhooks.h"

#include "core/json.h"
#include "server/http/blocking.h"

namespace trov {

std::vector<std::string> parse_event_filter(std::string_view text) {
  auto v = json::parse(text);
  std::vector<std::string> out;
  if (!v || v->kind() != json::Value::Kind::Array) return out;
  for (const auto& e : *v->as_array()) {
    const std::string* s = e.as_string();
    if (!s) return {};
    out.push_back(*s);
  }
  return out;
}

namespace db {

sql::DbResult<std::vector<api::EventInfo>> events_after(sql::Conn& conn, int64_t project_id, int64_t after,
                                                        int64_t max) {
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
    e.detail = parsed ? std::move(*parsed) : json::Value();
    e.created_at = TROV_TRY(r.get_string(5));
    return e;
  }));
  return rows.collect();
}

}  // namespace db

sql::DbResult<WebhookInfo> decode_row_webhook(const sql::Row& r) {
  WebhookInfo w;
  w.id = TROV_TRY(r.get_i64(0));
  w.url = TROV_TRY(r.get_string(1));
  w.events = parse_event_filter(TROV_TRY(r.get_string(2)));
  w.created_at = TROV_TRY(r.get_string(3));
  w.last_event_id = TROV_TRY(r.get_i64(4));
  w.last_error = TROV_TRY(r.get_opt_string(5));
  return w;
}

namespace server {

std::expected<std::vector<api::WebhookDelivery>, ApiError> DbWebhookStore::live_webhooks() {
  return api::blocking(db_, nullptr, [](sql::Conn& c) -> sql::DbResult<std::vector<api::WebhookDelivery>> {
    auto st = TROV_TRY(c.prepare(
        "SELECT id, project_id, url, secret, events, last_event_id, last_error FROM webhooks WHERE deleted = 0"));
    auto rows = TROV_TRY(st.query_map({}, [](const sql::Row& r) -> sql::DbResult<api::WebhookDelivery> {
      api::WebhookDelivery w;
      w.id = TROV_TRY(r.get_i64(0));
      w.project_id = TROV_TRY(r.get_i64(1));
      w.url = TROV_TRY(r.get_string(2));
      w.secret = TROV_TRY(r.get_string(3));
      w.events = parse_event_filter(TROV_TRY(r.get_string(4)));
      w.last_event_id = TROV_TRY(r.get_i64(5));
      w.last_error = TROV_TRY(r.get_opt_string(6));
      return w;
    }));
    return rows.collect();
  });
}

std::expected<std::vector<api::EventInfo>, ApiError> DbWebhookStore::events_after(int64_t project_id, int64_t after,
                                                                                 int64_t max) {
  return api::blocking(db_, nullptr, [&](sql::Conn& c) { return db::events_after(c, project_id, after, max); });
}

std::expected<void, ApiError> DbWebhookStore::set_last_error(int64_t id, const std::string& error) {
  return api::blocking(db_, nullptr, [&](sql::Conn& c) -> sql::DbResult<void> {
    TROV_TRY(c.execute("UPDATE webhooks SET last_error = ?2 WHERE id = ?1 AND (last_error IS NULL OR last_error <> ?2)",
                       {id, error}));
    return {};
  });
}

std::expected<void, ApiError> DbWebhookStore::record_progress(int64_t id, int64_t cursor,
                                                              const std::optional<std::string>& error,
                                                              int64_t read_cursor) {
  return api::blocking(db_, nullptr, [&](sql::Conn& c) -> sql::DbResult<void> {
    TROV_TRY(c.execute("UPDATE webhooks SET last_event_id = ?2, last_error = ?3 WHERE id = ?1 AND last_event_id = ?4",
                       {id, cursor, error, read_cursor}));
    return {};
  });
}

}  // namespace server

}  // namespace trov
