/*
 * Serves a project's event log, its live event stream and its webhooks. An operation that takes a
 * caller first resolves the project through db::project_for_role, with Role::Read for events and
 * Role::Admin for webhooks, and its queries use the project id that comes back. A stream starts
 * with open_event_stream, then polls read_new_events with the id it has reached and repeats
 * may_read_events, since the polling read checks no access. Webhook reads share one column list
 * and one row reader, and deleting a webhook marks its row.
 */
#include "server/ops/event_ops.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "core/hash.h"
#include "server/db/access.h"
#include "server/db/events.h"
#include "server/db/tokens.h"
#include "server/db_webhooks.h"
#include "server/http/egress.h"
#include "server/sql/worker_ops.h"

namespace trov::api {

using db::ApiResult;

namespace {

constexpr int64_t LISTING_WINDOW = 50;
constexpr int64_t LISTING_LIMIT = 500;
constexpr int64_t LISTING_MAX = 5000;

// COALESCE turns the NULL that MAX gives for a project without events into 0, so the column reads
// as an integer and a stream on an empty log starts at 0.
ApiResult<int64_t> newest_event_id(sql::Conn& conn, int64_t project_id) {
  return db::api(sql::query_row(conn, "SELECT COALESCE(MAX(id), 0) FROM events WHERE project_id = ?1", {project_id},
                                [](const sql::Row& r) { return r.get_i64(0); }));
}

// One webhook row read by the columns id, url, events, created_at,
// last_event_id, last_error; an events text that does not read as a list of
// texts gives an empty list.
sql::DbResult<WebhookInfo> webhook_row(const sql::Row& r) {
  // The reads go by position, so their order and the column list in WEBHOOK_COLUMNS must change
  // together.
  WebhookInfo w;
  w.id = TROV_TRY(r.get_i64(0));
  w.url = TROV_TRY(r.get_string(1));
  auto events = parse_event_filter(TROV_TRY(r.get_string(2)));
  if (events) w.events = std::move(*events);
  w.created_at = TROV_TRY(r.get_string(3));
  w.last_event_id = TROV_TRY(r.get_i64(4));
  w.last_error = TROV_TRY(r.get_opt_string(5));
  return w;
}

// The secret is not among the columns, so a listing cannot show it. The trailing space lets
// callers append their WHERE clause.
constexpr const char* WEBHOOK_COLUMNS = "SELECT id, url, events, created_at, last_event_id, last_error FROM webhooks ";

}  // namespace

ApiResult<std::vector<records::EventInfo>> read_events(sql::Conn& conn, const db::Caller& caller,
                                                       std::string_view project, std::optional<int64_t> after,
                                                       std::optional<int64_t> limit) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  int64_t from = 0;
  if (after) {
    from = *after;
  } else {
    int64_t newest = TROV_TRY(newest_event_id(conn, access.project_id));
    // With a newest id of 120 the page starts above 70. The window counts ids, so it can hold
    // fewer than 50 events. The comparison keeps the subtraction from overflowing near INT64_MIN.
    from = newest < INT64_MIN + LISTING_WINDOW ? INT64_MIN : newest - LISTING_WINDOW;
  }
  int64_t max = std::clamp<int64_t>(limit.value_or(LISTING_LIMIT), 1, LISTING_MAX);
  return db::api(db::events_after(conn, access.project_id, from, max));
}

// A given start is taken as it is, without a look at the log; starting at the newest id means that
// the stream sends later events only.
ApiResult<StreamStart> open_event_stream(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                         std::optional<int64_t> resume, std::optional<int64_t> after) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  StreamStart s{access.project_id, 0};
  if (resume)
    s.start = *resume;
  else if (after)
    s.start = *after;
  else
    s.start = TROV_TRY(newest_event_id(conn, access.project_id));
  return s;
}

ApiResult<std::vector<records::EventInfo>> read_new_events(sql::Conn& conn, int64_t project_id, int64_t after) {
  // One statement needs no serializable snapshot: event ids become visible in
  // order (see db::insert_event), and a stream polling four times a second
  // must not add to the read/write conflicts that make writers retry.
  TROV_TRY(db::api(sql::set_read_committed(conn)));
  return db::api(db::events_after(conn, project_id, after, STREAM_BATCH));
}

ApiResult<void> may_read_events(sql::Conn& conn, const db::Caller& caller, std::string_view project) {
  TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  return {};
}

ApiResult<std::vector<WebhookInfo>> list_webhooks(sql::Conn& conn, const db::Caller& caller,
                                                  std::string_view project) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Admin));
  return db::api(sql::query_all(conn, std::string(WEBHOOK_COLUMNS) + "WHERE project_id = ?1 AND deleted = 0 ORDER BY id",
                                {access.project_id}, webhook_row));
}

ApiResult<WebhookCreated> add_webhook(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                      const AddWebhook& body) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Admin));
  // The check comes before the insert, so a refused URL leaves no row. Its parsed result serves
  // the event below, while the row stores the URL as the caller gave it.
  auto url = TROV_TRY(egress::check_webhook_url(body.url));
  std::string secret = body.secret ? *body.secret : db::new_token_secret(WEBHOOK_SECRET_PREFIX);
  // Read before the webhook.add event is inserted, so the new webhook's last_event_id lies below
  // the id of that event.
  int64_t last = TROV_TRY(newest_event_id(conn, access.project_id));
  int64_t id = TROV_TRY(db::api(sql::query_row(
      conn,
      "INSERT INTO webhooks (project_id, url, secret, events, created_by, created_at, last_event_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING id",
      {access.project_id, body.url, secret, json::to_json(body.events), caller.user_id, format_now_rfc3339(), last},
      [](const sql::Row& r) { return r.get_i64(0); })));
  json::Value detail = json::Value::object();
  detail.set("id", json::Value(id));
  detail.set("url", json::Value(url.scheme + "://" + url.host));
  TROV_TRY(db::api(db::insert_event(conn, caller, access.project_id, "webhook.add", std::move(detail))));
  WebhookInfo info = TROV_TRY(db::api(sql::query_row(conn, std::string(WEBHOOK_COLUMNS) + "WHERE id = ?1", {id},
                                                     webhook_row)));
  return WebhookCreated{std::move(info), std::move(secret)};
}

ApiResult<json::Value> delete_webhook(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                      int64_t id) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Admin));
  // The row stays and list_webhooks filters it out. Matching project_id as well makes an id from
  // another project change no row and answer not found.
  uint64_t changed = TROV_TRY(db::api(
      conn.execute("UPDATE webhooks SET deleted = 1 WHERE id = ?1 AND project_id = ?2", {id, access.project_id})));
  if (changed == 0) return std::unexpected(not_found(fmt::format("no webhook {}", id)));
  json::Value out = json::Value::object();
  out.set("deleted", json::Value(id));
  return out;
}

}  // namespace trov::api
