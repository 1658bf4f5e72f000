#pragma once

// The event log as webhook delivery reads it, and the delivery worker's
// database steps on the SQL layer's webhook operations.

#include <vector>

#include "server/http/webhooks.h"
#include "server/sql/db.h"

namespace trov {

namespace db {

// The project's events with an id above `after`, ascending, at most `max`.
sql::DbResult<std::vector<api::EventInfo>> events_after(sql::Conn& conn, int64_t project_id, int64_t after,
                                                        int64_t max);

}  // namespace db

namespace api {

// The next events of one webhook's project: above `after`, at most 100.
sql::DbResult<std::vector<EventInfo>> webhook_events(sql::Conn& conn, int64_t project_id, int64_t after);

}  // namespace api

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
