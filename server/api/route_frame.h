#pragma once

// The steps every thin JSON handler shares: extract the caller, its path
// values and its query or JSON body, run one operation on the blocking pool,
// answer 200 with JSON or the ApiError.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_record.h"
#include "server/api/error.h"
#include "server/db/caller.h"
#include "server/http/auth.h"
#include "server/http/blocking.h"
#include "server/http/decode_request.h"
#include "server/http/message.h"
#include "server/http/router.h"

namespace trov::api {

template <class T>
http::Response answer(const std::expected<T, ApiError>& r) {
  if (!r) return into_response(r.error());
  return http::text_response(200, json::to_json(*r), "application/json");
}

// The caller of the request (anonymous without a token), or the answer
// refusing its token.
inline std::expected<db::Caller, http::Response> caller_of(RouteRequest& q) {
  auto caller = authenticate_request(q.request, q.backend);
  if (!caller) return std::unexpected(into_response(caller.error()));
  return std::move(*caller);
}

// The text path parameter `name`, percent-decoded, or the answer refusing it.
inline std::expected<std::string, http::Response> path_value(RouteRequest& q, std::string_view name) {
  const std::string* raw = q.param(name);
  auto v = server::http::path_text({name, raw ? std::string_view(*raw) : std::string_view()});
  if (!v) return std::unexpected(server::http::rejection_response(v.error()));
  return std::move(*v);
}

// The request's JSON body as T, or the answer refusing it.
template <class T>
std::expected<T, http::Response> json_body_of(RouteRequest& q) {
  std::string held;
  server::http::RequestView view = server::http::request_view(q.request, kDefaultBodyLimit, held);
  auto v = server::http::json_body<T>(view);
  if (!v) return std::unexpected(server::http::rejection_response(v.error()));
  return std::move(*v);
}

// The inputs of a project route with a JSON body, extracted in order (the
// caller, the project's name, the body read as T within the router-wide
// limit); the first that fails gives the answer.
template <class T>
struct ProjectCall {
  db::Caller caller;
  std::string project;
  T body;
};
template <class T>
std::expected<ProjectCall<T>, http::Response> project_call(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::unexpected(std::move(caller.error()));
  auto project = path_value(q, "project");
  if (!project) return std::unexpected(std::move(project.error()));
  auto body = json_body_of<T>(q);
  if (!body) return std::unexpected(std::move(body.error()));
  return ProjectCall<T>{std::move(*caller), std::move(*project), std::move(*body)};
}

// The request's query string as T, or the answer refusing it.
template <class T>
std::expected<T, http::Response> query_of(RouteRequest& q) {
  server::http::RequestView view;
  view.query = q.request.query;
  auto v = server::http::query_params<T>(view);
  if (!v) return std::unexpected(server::http::rejection_response(v.error()));
  return std::move(*v);
}

// Runs one operation of the request on the blocking pool.
template <class F>
auto run(RouteRequest& q, F&& op) {
  return blocking_api(q.backend.db(), q.request.gone, std::forward<F>(op));
}

// The same for an operation that may move a project's mainline (submit,
// land, queue, reset, unland): on PostgreSQL these run one after another on
// the server rather than fail each other's serializable transactions (on
// small tables the predicate locks of lands into different projects
// overlap too).
inline constexpr int64_t MAINLINE_KEY = 7243100029;
template <class F>
auto run_on_mainline(RouteRequest& q, F&& op) {
  return blocking_api(q.backend.db(), q.request.gone, std::forward<F>(op), sql::Location::here(), MAINLINE_KEY);
}

// The path of a route with only the project in it.
inline constexpr std::array<std::string_view, 1> kProjectPath = {"project"};
using ProjectPath = std::array<std::string, 1>;
// The path of a changeset's routes: the project and the changeset's id text.
inline constexpr std::array<std::string_view, 2> kChangesetPath = {"project", "id"};
using ChangesetPath = std::array<std::string, 2>;

// The caller and the named path values of the request, in that order of
// extraction, or the answer refusing the first that fails.
template <size_t N>
struct Extracted {
  db::Caller caller;
  std::array<std::string, N> path;
};
template <size_t N>
std::expected<Extracted<N>, http::Response> extract(RouteRequest& q, const std::array<std::string_view, N>& names) {
  auto caller = caller_of(q);
  if (!caller) return std::unexpected(std::move(caller.error()));
  Extracted<N> out{std::move(*caller), {}};
  for (size_t i = 0; i < N; ++i) {
    auto v = path_value(q, names[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    out.path[i] = std::move(*v);
  }
  return out;
}

// How a route's operation runs: as any other, or as one that may move a
// mainline.
enum class Runs { Alone, OnMainline };

template <class F>
auto run_for(RouteRequest& q, Runs runs, F&& op) {
  if (runs == Runs::OnMainline) return run_on_mainline(q, std::forward<F>(op));
  return run(q, std::forward<F>(op));
}

// A handler with no checks of its own: op(conn, caller, path values).
template <size_t N, class Op>
http::Response path_route(RouteRequest& q, const std::array<std::string_view, N>& names, Op op,
                          Runs runs = Runs::Alone) {
  auto in = extract(q, names);
  if (!in) return std::move(in.error());
  return answer(run_for(q, runs, [&](sql::Conn& c) { return op(c, in->caller, in->path); }));
}

// The same with a JSON body, read after the path: op(conn, caller, path values, body).
template <class Body, size_t N, class Op>
http::Response body_route(RouteRequest& q, const std::array<std::string_view, N>& names, Op op,
                          Runs runs = Runs::Alone) {
  auto in = extract(q, names);
  if (!in) return std::move(in.error());
  auto body = json_body_of<Body>(q);
  if (!body) return std::move(body.error());
  return answer(run_for(q, runs, [&](sql::Conn& c) { return op(c, in->caller, in->path, *body); }));
}

}  // namespace trov::api
