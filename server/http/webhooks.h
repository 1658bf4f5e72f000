#pragma once

// Webhook delivery: every second, each live webhook gets the events of its
// project after its cursor, one signed POST per event, in order, and its row
// records how far it got and the last failure. Webhooks are delivered side by
// side, so one slow endpoint delays only its own events.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "server/api/error.h"
#include "server/http/egress.h"
#include "server/sql/worker_ops.h"
#include "api/shared_records.h"

namespace trov::api {

// The event record of the event stream and webhook bodies. The webhook row
// as delivery reads it is the SQL layer's WebhookDelivery, which leaves out a
// webhook whose stored filter does not read.
using EventInfo = records::EventInfo;

// The database steps of delivery; the database layer provides the real one.
class WebhookStore {
 public:
  virtual ~WebhookStore() = default;
  virtual std::expected<std::vector<WebhookDelivery>, ApiError> live_webhooks() = 0;
  virtual std::expected<std::vector<EventInfo>, ApiError> events_after(int64_t project_id, int64_t after,
                                                                       int64_t max) = 0;
  // Sets last_error unless it already holds that text.
  virtual std::expected<void, ApiError> set_last_error(int64_t id, const std::string& error) = 0;
  // Moves the cursor and sets the error, unless the cursor moved since `read_cursor`.
  virtual std::expected<void, ApiError> record_progress(int64_t id, int64_t cursor,
                                                        const std::optional<std::string>& error,
                                                        int64_t read_cursor) = 0;
};

// Whether an event passes a webhook's filters: "kind", or "kind:name" where the
// detail's "name" member must equal name.
bool event_matches(const std::vector<std::string>& filters, const EventInfo& event);
// The POST body: compact JSON, members in order, the detail's objects sorted by name.
std::string event_body(const EventInfo& event);
// HMAC-SHA256 of the body keyed with the secret, as 64 lower-case hex digits.
std::string webhook_signature(std::string_view secret, std::string_view body);

class WebhookDeliverer {
 public:
  // `senders` deliveries at most run at once, each webhook's in its own turn.
  WebhookDeliverer(WebhookStore& store, unsigned senders, std::chrono::milliseconds timeout);
  ~WebhookDeliverer();
  // One pass: starts the batch of every webhook that is not still delivering.
  void pass();
  // Waits until no batch is running (for tests).
  void wait_idle();
  void stop();

 private:
  void deliver(const WebhookDelivery& hook, egress::Client& client);
  void run_sender();

  WebhookStore& store_;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<WebhookDelivery> queue_;
  std::set<int64_t> busy_;
  bool stop_ = false;
  std::vector<std::thread> senders_;
};

}  // namespace trov::api
