/*
 * Answers each HTTP request and wraps its route handler in checks and accounting. App::handle
 * matches the route, applies the rate limit, calls inner for requests within it, then records,
 * logs and adds the headers common to all responses. inner sets the thread's read-only flag,
 * refuses trov clients that must declare an object encoding and do not, and runs the handler found
 * by path and method, with the form check and security headers for web routes.
 */
#include "server/http/app.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "server/api/error.h"
#include "server/http/client_version.h"
#include "server/http/hosting.h"
#include "server/http/log.h"

namespace trov::api {

namespace {

thread_local bool read_only_flag = false;

// Puts the previous value back on leaving the scope, also by an exception, so the flag does not
// leak into the next request on this thread.
struct ReadOnlyMark {
  bool saved;
  explicit ReadOnlyMark(bool on) : saved(read_only_flag) { read_only_flag = on; }
  ~ReadOnlyMark() { read_only_flag = saved; }
};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; object-src 'none'; base-uri "
    "'none'; form-action 'self'; frame-ancestors 'none'";

uint64_t to_ms(double seconds) {
  // Rounds to whole milliseconds: 0.0126 s gives 12.6 and so 13. The negated test also turns NaN
  // into 0, and the upper bound comes before the cast because converting an out-of-range double is
  // undefined.
  double ms = std::round(seconds * 1000.0);
  if (!(ms > 0)) return 0;
  if (ms >= static_cast<double>(std::numeric_limits<uint64_t>::max())) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

}  // namespace

bool request_is_read_only() { return read_only_flag; }

bool needs_encoding_check(const http::Request& request) {
  const std::string& path = request.path;
  if (path.size() <= 16 || !path.starts_with("/api/v1/projects/")) return false;
  bool object_path = path.find("/objects") != std::string::npos;
  bool changeset_put = request.method == "PUT" && path.find("/changesets/") != std::string::npos;
  if (!object_path && !changeset_put) return false;
  // Only clients that call themselves trov are held to this; others pass. The mere presence of
  // trov-object-encoding is enough, as its value is not read.
  const std::string* ua = http::visible_header(request.headers, "user-agent");
  if (!ua || !ua->starts_with("trov/")) return false;
  return http::visible_header(request.headers, "trov-object-encoding") == nullptr;
}

http::Response encoding_refusal() {
  return into_response(with_hint(
      make_error(426, "encoding", "this server stores trees and graphs in object encoding 2, which this trov cannot read"),
      "upgrade trov; it migrates its local store the next time it runs"));
}

// No origin header counts as same origin; an origin that starts with neither http scheme, such as
// "null", does not.
bool same_origin(const http::Request& request, bool trust_proxy) {
  const std::string* origin = http::visible_header(request.headers, "origin");
  if (!origin) return true;
  // Behind a trusted proxy the host is the right-most x-forwarded-host entry,
  // the one the proxy added (the ones before it come from the client).
  std::string_view host;
  const std::string* forwarded = trust_proxy ? request.headers.get("x-forwarded-host") : nullptr;
  if (forwarded) {
    std::string_view v = *forwarded;
    // From "one, two" this keeps " two", and trimming leaves "two".
    if (auto comma = v.rfind(','); comma != std::string_view::npos) v.remove_prefix(comma + 1);
    host = http::trim_blanks(v);
  } else if (const std::string* h = request.headers.get("host")) {
    host = *h;
  } else {
    return false;
  }
  std::string_view o = *origin;
  if (o.starts_with("https://"))
    o.remove_prefix(8);
  else if (o.starts_with("http://"))
    o.remove_prefix(7);
  else
    return false;
  return ascii_iequal(o, host);
}

void add_security_headers(http::Response& response) {
  // A handler may set its own policy, which stays; the other three headers are overwritten.
  if (!response.headers.has("content-security-policy")) response.headers.set("content-security-policy", kCsp);
  response.headers.set("x-content-type-options", "nosniff");
  response.headers.set("x-frame-options", "DENY");
  response.headers.set("referrer-policy", "same-origin");
}

http::Response App::inner(http::Request& request, const std::optional<Match>& match) {
  ReadOnlyMark mark(request.method == "GET" || request.method == "HEAD");
  // Comes before the route test, so a refused client gets 426 even where no route matches.
  if (needs_encoding_check(request)) return encoding_refusal();
  if (!match) return http::Response{404, {}, {}, nullptr};
  const RouteHandler* h = Router::handler(*match->route, request.method);
  if (!h) {
    http::Response r{405, {}, {}, nullptr};
    r.headers.set("allow", Router::allow(*match->route));
    return r;
  }
  bool web = match->route->web;
  if (web && request.method == "POST" && !same_origin(request, hosting::settings().trust_proxy)) {
    // The web shell renders its own page for this; until then a plain one.
    return http::text_response(403, "This form was sent from another site.\n", "text/html; charset=utf-8");
  }
  RouteRequest rr{request, match->params, backend_, stopping_};
  http::Response resp;
  // An exception becomes an error response here, so handle still records and logs the request.
  try {
    resp = (*h)(rr);
  } catch (const std::exception& e) {
    resp = into_response(from_join_error(e.what()));
  }
  if (web) add_security_headers(resp);
  return resp;
}

http::Response App::handle(http::Request& request) {
  auto start = std::chrono::steady_clock::now();
  auto client = client_version::from_request(request.headers);
  hosting::HostingSettings settings = hosting::settings();
  std::optional<Match> match = router_.match(request.path);
  // The pattern, not the path, is recorded, so requests for different projects share one label.
  std::string route = match ? match->route->pattern : "unmatched";
  std::string method(hosting::method_label(request.method));
  std::string id = hosting::request_id(request.headers);
  // Health and metrics routes skip the rate limit, the request metrics and the request log.
  bool exempt = route == "/healthz" || route == "/readyz" || route == "/metrics";

  bool refused = false;
  if (settings.rate_limit != 0 && !exempt) {
    hosting::CallerKeys keys = hosting::caller_keys(request, settings.trust_proxy);
    bool known_token = keys.token && hosting::token_known(*keys.token);
    bool ok = true;
    if (keys.token) ok = hosting::allow_request(*keys.token, settings.rate_limit);
    // Requests without a token that has been seen to work count against their address too.
    if (!known_token) ok = hosting::allow_request(keys.address, settings.rate_limit) && ok;
    refused = !ok;
  }
  http::Response resp;
  if (refused) {
    hosting::rate_limited_total.fetch_add(1, std::memory_order_relaxed);
    resp = hosting::rate_limited_response(settings.rate_limit);
  } else {
    // Lives for the length of the call to inner; refused requests do not get one.
    hosting::InFlight in_flight;
    resp = inner(request, match);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!exempt) {
    hosting::record_request(method, route, resp.status, seconds);
    log::write(log::Level::info, "trov::http", "request",
               {{"request_id", id},
                {"method", method},
                {"route", route},
                {"status", std::to_string(resp.status), true},
                {"ms", std::to_string(to_ms(seconds)), true}});
  }
  resp.headers.set("x-request-id", id);
  client_version::add_update_headers(client, resp);
  return resp;
}

}  // namespace trov::api
