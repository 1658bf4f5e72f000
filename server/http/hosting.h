#pragma once

// Request accounting: the hosting settings, request ids, the per-caller rate
// limit, the requests-in-flight gauge and the HTTP request table that
// /metrics publishes.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "server/http/message.h"

namespace trov::hosting {

struct HostingSettings {
  std::optional<std::string> metrics_token;
  uint64_t hosting_extra = 0;
  uint32_t rate_limit = 0;  // requests per second per caller; 0 = off
  bool trust_proxy = false;
  uint64_t import_limit = 0;  // most bytes of an uploaded project export; 0 = no size limit
};

void configure(HostingSettings settings);
HostingSettings settings();

// The rate-limit keys of a request: the token's key ("t:" and the SHA-256 of
// the Authorization value) when it carries one, and its address's key
// ("ip:..."). A request whose token has not been seen to authenticate is
// charged to both, so that inventing a new Authorization value per request
// does not escape the limit.
struct CallerKeys {
  std::optional<std::string> token;
  std::string address;
};
CallerKeys caller_keys(const http::Request& request, bool trust_proxy);
// The address key alone: the right-most X-Forwarded-For entry (the one our
// proxy added) when proxies are trusted and it is an IP address, else the
// connection's peer; "ip:unknown" without either.
std::string client_addr(const http::Request& request, bool trust_proxy);
// The token key of an Authorization value.
std::string token_key(std::string_view authorization);
// Whether a token key belongs to an Authorization value that named a real token.
bool token_known(const std::string& key);
// Marks an Authorization value as one that named a real token.
void note_authenticated(std::string_view authorization);

// Token bucket per key: capacity 2 x rate, refilled at rate per second. The
// table keeps at most `capacity` keys, dropping the least recently used.
bool allow_request(const std::string& key, uint32_t rate);
void set_rate_table_capacity(size_t capacity);  // for tests
size_t rate_table_size();

// The method label of the metrics: the standard methods as they are, "other"
// for anything else.
std::string_view method_label(std::string_view method);

inline constexpr std::array<double, 10> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10};

struct RequestStats {
  uint64_t count = 0;
  double sum = 0;
  double max = 0;
  std::array<uint64_t, 10> buckets{};
};
using RequestKey = std::tuple<std::string, std::string, uint16_t>;  // method, route, status

void record_request(std::string_view method, std::string_view route, uint16_t status, double seconds);
// Calls f for each entry in key order, under the table's lock.
void for_each_request(const std::function<void(const RequestKey&, const RequestStats&)>& f);

// The request id: the client's x-request-id when it is at most 64 letters,
// digits and hyphens (empty allowed), else a new random UUID.
std::string request_id(const http::Headers& headers);

// The rate-limit refusal.
http::Response rate_limited_response(uint32_t rate);

extern std::atomic<uint64_t> http_in_flight;
extern std::atomic<uint64_t> rate_limited_total;

// Raises the in-flight gauge for its lifetime, however the request ends.
class InFlight {
 public:
  InFlight() { http_in_flight.fetch_add(1, std::memory_order_relaxed); }
  ~InFlight() { http_in_flight.fetch_sub(1, std::memory_order_relaxed); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

}  // namespace trov::hosting
