#pragma once

// The webhook rows and the event log as webhook delivery and the webhook
// handlers read them.

#include <optional>
#include <string>
#include <vector>

#include "server/http/webhooks.h"
#include "server/sql/db.h"

namespace trov {

namespace db {

// The project's events with an id above `after`, ascending, at most `max`.
sql::DbResult<std::vector<api::EventInfo>> events_after(sql::Conn& conn, int64_t project_id, int64_t after,
                                                        int64_t max);

}  // namespace db

struct WebhookInfo {
  int64_t id = 0;
  std::string url;
  std::vector<std::string> events;
  std::string created_at;
  int64_t last_event_id = 0;
  std::optional<std::string> last_error;
};

// A row of (id, url, events, created_at, last_event_id, last_error).
sql::DbResult<WebhookInfo> decode_row_webhook(const sql::Row& row);

// A stored filter list: a JSON list of strings, else the empty list.
std::vector<std::string> parse_event_filter(std::string_view text);

namespace server {

class DbWebhookStore : public api::WebhookStore {
 public:
  explicit DbWebhookStore(sql::Db db) : db_(std::move(db)) {}
  std::expected<std::vector<api::WebhookDelivery>, ApiError> live_webhooks() override;
  std::expected<std::vector<api::EventInfo>, ApiError> events_after(int64_t project_id, int64_t after,
                                                                    int64_t max) override;
  std::expected<void, ApiError> set_last_error(int64_t id, const std::string& error) override;
  std::expected<void, ApiError> record_progress(int64_t id, int64_t cursor, const std::optional<std::string>& error,
                                                int64_t read_cursor) override;

 private:
  sql::Db db_;
};

}  // namespace server

}  // namespace trov
