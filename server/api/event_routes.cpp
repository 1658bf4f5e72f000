#include "server/api/event_routes.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/admin_bodies.h"
#include "api/queries.h"
#include "server/api/route_frame.h"
#include "server/ops/event_ops.h"

namespace trov::api {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto EMPTY_READ_WAIT = 250ms;
constexpr auto KEEP_ALIVE = 15s;

std::string message_of(const records::EventInfo& e) {
  return fmt::format("id: {}\nevent: {}\ndata: {}\n\n", e.id, e.kind, json::to_json(e));
}

// One open stream of a project's events. Each pull sends what a read finds
// above the last id sent, or nothing, in which case the listener waits a
// moment, holding no thread, before it pulls again. The caller's access is
// checked again now and then, so a revoked token, a disabled account or a
// removed member stops receiving events.
class EventStream : public http::BodySource {
 public:
  EventStream(server::Backend& backend, http::Request credentials, std::string project, StreamStart start)
      : backend_(backend),
        credentials_(std::move(credentials)),
        project_(std::move(project)),
        project_id_(start.project_id),
        last_(start.start),
        access_every_(stream_access_interval()),
        next_access_check_(Clock::now() + access_every_),
        last_output_(Clock::now()) {}

  std::optional<std::string> next(const http::StreamControl& control) override {
    if (control.stopping || control.gone) return std::nullopt;
    Clock::time_point now = Clock::now();
    if (now >= next_access_check_) {
      if (!still_allowed()) return std::nullopt;
      next_access_check_ = now + access_every_;
    }
    // A failed read counts as an empty one: the stream stays open.
    auto batch = blocking_api(backend_.db(), credentials_.gone,
                              [&](sql::Conn& c) { return read_new_events(c, project_id_, last_); });
    if (batch && !batch->empty()) {
      std::string out;
      for (const records::EventInfo& e : *batch) out += message_of(e);
      last_ = batch->back().id;
      last_output_ = Clock::now();
      return out;
    }
    if (Clock::now() - last_output_ >= KEEP_ALIVE) {
      last_output_ = Clock::now();
      return std::string(":\n\n");
    }
    return std::string();
  }

  std::chrono::milliseconds idle_pause() const override { return EMPTY_READ_WAIT; }

 private:
  // False once the token or the project refuses the caller; a failure of the
  // database itself ends nothing and is tried again at the next check.
  bool still_allowed() {
    auto caller = authenticate_request(credentials_, backend_);
    if (!caller) return caller.error().status >= 500;
    auto ok = blocking_api(backend_.db(), credentials_.gone,
                           [&](sql::Conn& c) { return may_read_events(c, *caller, project_); });
    return ok || ok.error().status >= 500;
  }

  server::Backend& backend_;
  http::Request credentials_;  // the headers that name the caller, and the gone flag
  std::string project_;
  int64_t project_id_;
  int64_t last_;
  std::chrono::seconds access_every_;
  Clock::time_point next_access_check_;
  Clock::time_point last_output_;
};

// What authenticating the caller again needs of the request.
http::Request credentials_of(const http::Request& r) {
  http::Request out;
  for (const char* name : {"authorization", "trov-persona"})
    if (const std::string* v = r.headers.get(name)) out.headers.add(name, *v);
  out.peer = r.peer;
  out.https = r.https;
  out.gone = r.gone;
  return out;
}

}  // namespace

std::optional<int64_t> parse_last_event_id(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  // Accumulated as a negative number, which holds INT64_MIN.
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (n < (INT64_MIN + d) / 10) return std::nullopt;
    n = n * 10 - d;
  }
  if (!negative) {
    if (n == INT64_MIN) return std::nullopt;
    n = -n;
  }
  return n;
}

std::chrono::seconds stream_access_interval() {
  static const std::chrono::seconds every = [] {
    const char* v = std::getenv("TROV_STREAM_ACCESS_SECS");
    if (v && *v) {
      char* end = nullptr;
      long n = std::strtol(v, &end, 10);
      if (*end == '\0' && n >= 1) return std::chrono::seconds(n);
    }
    return std::chrono::seconds(60);
  }();
  return every;
}

http::Response list_events(RouteRequest& q) {
  auto in = extract(q, kProjectPath);
  if (!in) return std::move(in).error();
  auto query = query_of<EventsQuery>(q);
  if (!query) return std::move(query).error();
  return answer(run(q, [&](sql::Conn& c) { return read_events(c, in->caller, in->path[0], query->after, query->limit); }));
}

http::Response event_stream(RouteRequest& q) {
  auto in = extract(q, kProjectPath);
  if (!in) return std::move(in).error();
  auto query = query_of<EventsQuery>(q);
  if (!query) return std::move(query).error();
  std::optional<int64_t> resume;
  if (const std::string* v = http::visible_header(q.request.headers, "last-event-id")) resume = parse_last_event_id(*v);
  auto start = run(q, [&](sql::Conn& c) { return open_event_stream(c, in->caller, in->path[0], resume, query->after); });
  if (!start) return into_response(start.error());
  http::Response r;
  r.headers.set("content-type", "text/event-stream");
  r.headers.set("cache-control", "no-cache");
  r.stream = std::make_shared<EventStream>(q.backend, credentials_of(q.request), in->path[0], *start);
  return r;
}

http::Response read_webhooks(RouteRequest& q) {
  return path_route(q, kProjectPath, [](sql::Conn& c, const db::Caller& who, const ProjectPath& p) {
    return list_webhooks(c, who, p[0]);
  });
}

http::Response post_webhook(RouteRequest& q) {
  return body_route<AddWebhook>(q, kProjectPath, [](sql::Conn& c, const db::Caller& who, const ProjectPath& p,
                                                     const AddWebhook& b) { return add_webhook(c, who, p[0], b); });
}

http::Response remove_webhook(RouteRequest& q) {
  auto in = extract(q, std::array<std::string_view, 1>{"project"});
  if (!in) return std::move(in).error();
  const std::string* raw = q.param("id");
  std::vector<server::http::PathParam> params = {{"id", raw ? std::string_view(*raw) : std::string_view()}};
  auto id = server::http::path_i64(params, 0);
  if (!id) return server::http::rejection_response(id.error());
  return answer(run(q, [&](sql::Conn& c) { return delete_webhook(c, in->caller, in->path[0], *id); }));
}

}  // namespace trov::api
