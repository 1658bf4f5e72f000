#pragma once

// The operations behind a project's event routes and webhook routes: a page of
// the event log, the opening point and the reads of a live event stream, and
// the listing, adding and deleting of webhooks. Each runs through
// sql::run_blocking and answers an API record or an ApiError.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api/admin_bodies.h"
#include "api/events.h"
#include "api/shared_records.h"
#include "core/json.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::api {

// The stream's batch: the most events one read of an open stream answers.
inline constexpr int64_t STREAM_BATCH = 200;
// The prefix of the secrets the server makes for webhooks.
inline constexpr std::string_view WEBHOOK_SECRET_PREFIX = "whsec_";

// A page of the project's events, ascending: those above `after` (absent: the
// last 50 ids of the log below the project's newest), at most `limit` (absent:
// 500; raised to 1, capped at 5000).
db::ApiResult<std::vector<records::EventInfo>> read_events(sql::Conn& conn, const db::Caller& caller,
                                                           std::string_view project, std::optional<int64_t> after,
                                                           std::optional<int64_t> limit);

struct StreamStart {
  int64_t project_id = 0;
  int64_t start = 0;  // events above this are sent
};
// Checks read access; the start is `resume`, else `after`, else the project's
// newest event id.
db::ApiResult<StreamStart> open_event_stream(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                             std::optional<int64_t> resume, std::optional<int64_t> after);
// The next batch of an open stream. No access check: the stream made it.
db::ApiResult<std::vector<records::EventInfo>> read_new_events(sql::Conn& conn, int64_t project_id, int64_t after);
// The access check an open stream repeats while it lives.
db::ApiResult<void> may_read_events(sql::Conn& conn, const db::Caller& caller, std::string_view project);

// Project admins only.
db::ApiResult<std::vector<WebhookInfo>> list_webhooks(sql::Conn& conn, const db::Caller& caller,
                                                      std::string_view project);
// The event it records names only the URL's scheme and host: the rest of a
// URL (its path, query or user info) often carries a credential, and the event
// log is shown to every reader of the project.
db::ApiResult<WebhookCreated> add_webhook(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                          const AddWebhook& body);
// Answers {"deleted": id}.
db::ApiResult<json::Value> delete_webhook(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                          int64_t id);

}  // namespace trov::api
