/*
 * Sends project events to webhooks as signed POSTs from a pool of sender threads. pass reads the
 * webhooks from the store and queues those whose id is not in busy_; a sender takes one, delivers
 * a batch of events, writes back the cursor, and only then frees the id for a later pass. mu_
 * guards queue_, busy_ and stop_ but is not held during store or network calls, so the store must
 * accept calls from several threads at once.
 */
#include "server/http/webhooks.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include "core/json_writer.h"
#include "server/http/log.h"
#include "server/http/message.h"

namespace trov::api {

bool event_matches(const std::vector<std::string>& filters, const EventInfo& event) {
  if (filters.empty()) return true;
  for (const auto& f : filters) {
    // Splits at the first colon, so "a:b:c" means kind "a" and name "b:c".
    auto colon = f.find(':');
    if (colon == std::string::npos) {
      if (f == event.kind) return true;
      continue;
    }
    if (std::string_view(f).substr(0, colon) != event.kind) continue;
    if (event.detail.kind() != json::Value::Kind::Object) continue;
    const json::Value* name = event.detail.find("name");
    if (name && name->as_string() && *name->as_string() == std::string_view(f).substr(colon + 1))
      return true;
  }
  return false;
}

std::string event_body(const EventInfo& e) { return records::event_compact(e); }

std::string webhook_signature(std::string_view secret, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", mac[i]);
  return hex;
}

WebhookDeliverer::WebhookDeliverer(WebhookStore& store, unsigned senders, std::chrono::milliseconds timeout)
    : store_(store), timeout_(timeout) {
  // Zero senders still gives one thread. The threads start in the constructor body, when the
  // members they use are already initialised.
  for (unsigned i = 0; i < std::max(1u, senders); ++i) senders_.emplace_back([this] { run_sender(); });
}

WebhookDeliverer::~WebhookDeliverer() { stop(); }

void WebhookDeliverer::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined without holding mu_, which a sender needs in order to finish. A POST in progress is
  // waited for, while webhooks still in the queue are dropped.
  for (auto& t : senders_)
    if (t.joinable()) t.join();
  senders_.clear();
}

void WebhookDeliverer::pass() {
  auto hooks = store_.live_webhooks();
  if (!hooks) return;  // logged where it became an ApiError
  std::lock_guard lock(mu_);
  for (auto& h : *hooks) {
    if (busy_.contains(h.id)) continue;  // still delivering an earlier batch
    busy_.insert(h.id);
    queue_.push_back(std::move(h));
  }
  cv_.notify_all();
}

void WebhookDeliverer::wait_idle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return busy_.empty() || stop_; });
}

void WebhookDeliverer::run_sender() {
  std::unique_ptr<egress::Client> client;
  for (;;) {
    WebhookDelivery hook;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      hook = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!client) {
      auto built = egress::Client::build(timeout_);
      if (!built) {
        log::error("trov_server::api", fmt::format("webhooks disabled: {}", built.error()));
        std::lock_guard lock(mu_);
        // Ends delivery for the whole pool and not just for this sender, since the flag is shared.
        // Clearing busy_ lets wait_idle return.
        stop_ = true;
        busy_.clear();
        idle_cv_.notify_all();
        return;
      }
      client = std::move(*built);
    }
    deliver(hook, *client);
    std::lock_guard lock(mu_);
    busy_.erase(hook.id);
    if (busy_.empty()) idle_cv_.notify_all();
  }
}

void WebhookDeliverer::deliver(const WebhookDelivery& hook, egress::Client& client) {
  auto events = store_.events_after(hook.project_id, hook.last_event_id, 100);
  std::vector<EventInfo> list = events ? std::move(*events) : std::vector<EventInfo>{};
  int64_t cursor = hook.last_event_id;
  std::optional<std::string> new_error;
  if (auto checked = egress::check_url(hook.url, client.strict()); !checked) {
    // The cursor stays where it was, so the events are tried again once the URL passes the check.
    // With no events waiting, no error is written.
    if (!list.empty()) (void)store_.set_last_error(hook.id, fmt::format("{}: {}", hook.url, checked.error().message));
    return;
  }
  for (const auto& e : list) {
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
    }
    if (!event_matches(hook.events, e)) {
      // An event that is filtered out still moves the cursor, so it is not fetched again. From
      // cursor 10 with events 11, 12 and 13, if 11 is filtered out and 12 fails, the cursor ends
      // at 11 and the next batch starts with 12.
      cursor = e.id;
      continue;
    }
    // Signed and posted from the same string, because the signature covers the exact bytes of the
    // body.
    std::string body = event_body(e);
    std::vector<std::string> headers = {
        "content-type: application/json",
        "x-trov-event: " + e.kind,
        fmt::format("x-trov-delivery: {}", e.id),
        "x-trov-signature: sha256=" + webhook_signature(hook.secret, body),
    };
    auto answer = client.post(hook.url, headers, body);
    if (!answer) {
      new_error = fmt::format("{}: {}", hook.url, answer.error());
      break;
    }
    if (answer->status < 200 || answer->status > 299) {
      std::string_view reason = http::reason_phrase(static_cast<unsigned>(answer->status));
      new_error = reason.empty() ? fmt::format("{} returned {}", hook.url, answer->status)
                                 : fmt::format("{} returned {} {}", hook.url, answer->status, reason);
      break;
    }
    cursor = e.id;
  }
  // Also reached after a failure or a stop, so events already sent are recorded. An unchanged
  // cursor and error cause no write, and a batch without failure replaces an earlier error with
  // none.
  if (cursor != hook.last_event_id || new_error != hook.last_error)
    (void)store_.record_progress(hook.id, cursor, new_error, hook.last_event_id);
}

}  // namespace trov::api
