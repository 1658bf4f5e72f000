/*
 * Holds the process-wide state behind request accounting: the settings, a bounded table of token
 * buckets, a bounded set of Authorization keys that have authenticated, and the request
 * statistics. caller_keys reduces a request to hashed-token and address keys, allow_request spends
 * from the bucket of one such key, and token_known tells whether a token key has been noted. Each
 * store has its own mutex, and no function here locks two of them itself, so there is no lock
 * order to keep.
 */
#include "server/http/hosting.h"

#include <arpa/inet.h>

#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/hash.h"
#include "core/uuid.h"

namespace trov::hosting {

std::atomic<uint64_t> http_in_flight{0};
std::atomic<uint64_t> rate_limited_total{0};

namespace {

std::mutex settings_mu;
HostingSettings stored;

// The standard text form of an IP address, or nothing.
std::optional<std::string> parse_ip(std::string_view text) {
  // Copied because inet_pton needs a terminated string. Going through binary and back gives
  // different spellings one key: "2001:DB8:0::1" becomes "2001:db8::1".
  std::string s(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    inet_ntop(AF_INET, buf, out, sizeof out);
    return std::string(out);
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    inet_ntop(AF_INET6, buf, out, sizeof out);
    return std::string(out);
  }
  return std::nullopt;
}

// Tokens are fractional so that short gaps between requests still add up. The order iterator names
// the key's node in the Lru list, which lets touch move it without a search.
struct Bucket {
  double tokens;
  std::chrono::steady_clock::time_point last;
  std::list<std::string>::iterator order;
};

// Keys in use order, most recent first; bounded.
class Lru {
 public:
  explicit Lru(size_t cap) : cap_(cap) {}
  // The entry of a key, created by make when absent; marks it most recent.
  template <class Make>
  Bucket& touch(const std::string& key, Make make) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      // splice relinks the node without copying it, so the iterator kept in the bucket stays
      // valid.
      order_.splice(order_.begin(), order_, it->second.order);
      return it->second;
    }
    // A loop, because set_capacity may have lowered the cap below the current size: with 5 keys
    // and a cap of 2, the next new key drops 4 and leaves 2.
    while (map_.size() >= cap_ && !order_.empty()) {
      map_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(key);
    Bucket b = make();
    b.order = order_.begin();
    return map_.emplace(key, b).first->second;
  }
  // At least 1, so that touch has room for the key it is adding. Surplus keys stay until the next
  // new key arrives.
  void set_capacity(size_t cap) { cap_ = std::max<size_t>(cap, 1); }
  size_t size() const { return map_.size(); }

 private:
  size_t cap_;
  std::list<std::string> order_;
  std::unordered_map<std::string, Bucket> map_;
};

std::mutex rate_mu;
Lru rate_table(100000);

// Authorization values (by key) that named a real token, most recent first.
std::mutex known_mu;
std::list<std::string> known_order;
std::unordered_set<std::string> known;
constexpr size_t kKnownCap = 10000;

std::mutex table_mu;
std::map<RequestKey, RequestStats> table;

}  // namespace

void configure(HostingSettings settings) {
  std::lock_guard lock(settings_mu);
  stored = std::move(settings);
}

HostingSettings settings() {
  std::lock_guard lock(settings_mu);
  return stored;
}

// Hashes the whole value, scheme included, so the tables hold fixed-length keys and no raw tokens.
std::string token_key(std::string_view authorization) { return "t:" + hash::to_hex(hash::sha256(authorization)); }

void note_authenticated(std::string_view authorization) {
  std::string key = token_key(authorization);
  std::lock_guard lock(known_mu);
  if (known.contains(key)) return;
  // A repeated value returned above without moving, so the key dropped is the one added longest
  // ago.
  if (known.size() >= kKnownCap) {
    known.erase(known_order.back());
    known_order.pop_back();
  }
  known.insert(key);
  known_order.push_front(std::move(key));
}

std::string client_addr(const http::Request& request, bool trust_proxy) {
  if (trust_proxy) {
    if (const std::string* xff = http::visible_header(request.headers, "x-forwarded-for")) {
      std::string_view v = *xff;
      auto comma = v.rfind(',');
      std::string_view last = http::trim_blanks(comma == std::string_view::npos ? v : v.substr(comma + 1));
      if (auto ip = parse_ip(last)) return "ip:" + *ip;
    }
  }
  if (request.peer.empty()) return "ip:unknown";
  return "ip:" + request.peer;
}

CallerKeys caller_keys(const http::Request& request, bool trust_proxy) {
  CallerKeys keys;
  keys.address = client_addr(request, trust_proxy);
  if (const std::string* auth = request.headers.get("authorization")) keys.token = token_key(*auth);
  return keys;
}

// At rate 5 a new key starts with 10 tokens, so 10 requests pass at once and then one every 0.2 s.
// At rate 0 the bucket is empty and each call is refused, so "off" has to be handled before
// calling.
bool allow_request(const std::string& key, uint32_t rate) {
  std::lock_guard lock(rate_mu);
  // Read under the lock, so that no other thread can have stored a later time in the bucket.
  auto now = std::chrono::steady_clock::now();
  double cap = 2.0 * rate;
  Bucket& b = rate_table.touch(key, [&] { return Bucket{cap, now, {}}; });
  double elapsed = std::chrono::duration<double>(now - b.last).count();
  b.tokens = std::min(cap, b.tokens + elapsed * rate);
  b.last = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return true;
  }
  return false;
}

bool token_known(const std::string& key) {
  std::lock_guard lock(known_mu);
  return known.contains(key);
}

void set_rate_table_capacity(size_t capacity) {
  std::lock_guard lock(rate_mu);
  rate_table.set_capacity(capacity);
}

size_t rate_table_size() {
  std::lock_guard lock(rate_mu);
  return rate_table.size();
}

std::string_view method_label(std::string_view method) {
  static constexpr std::string_view known_methods[] = {"GET",     "HEAD",    "POST",  "PUT",  "PATCH",
                                                      "DELETE",  "OPTIONS", "TRACE", "CONNECT"};
  for (auto m : known_methods)
    if (m == method) return m;
  return "other";
}

// Entries are never removed, so route and method should come from a small fixed set, as
// method_label provides.
void record_request(std::string_view method, std::string_view route, uint16_t status, double seconds) {
  std::lock_guard lock(table_mu);
  auto& e = table[RequestKey{std::string(method), std::string(route), status}];
  e.count += 1;
  e.sum += seconds;
  e.max = std::max(e.max, seconds);
  // Buckets are cumulative: 0.03 s counts in 0.05 and in each larger bound. A request over 10 s
  // raises only count, sum and perhaps max.
  for (size_t i = 0; i < kBuckets.size(); ++i)
    if (seconds <= kBuckets[i]) e.buckets[i] += 1;
}

// f must not call record_request or this function: the mutex is not recursive.
void for_each_request(const std::function<void(const RequestKey&, const RequestStats&)>& f) {
  std::lock_guard lock(table_mu);
  for (const auto& [k, v] : table) f(k, v);
}

std::string request_id(const http::Headers& headers) {
  if (const std::string* v = headers.get("x-request-id"); v && v->size() <= 64) {
    bool ok = true;
    for (char c : *v)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) ok = false;
    if (ok) return *v;
  }
  return Uuid::new_v4().to_string();
}

http::Response rate_limited_response(uint32_t rate) {
  auto r = http::text_response(
      429,
      fmt::format(R"({{"error":"rate_limited","hint":"slow down and retry","message":"more than {} requests per second"}})",
                  rate),
      "application/json");
  r.headers.set("retry-after", "1");
  return r;
}

}  // namespace trov::hosting
