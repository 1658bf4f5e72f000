#pragma once

// The steps every thin JSON handler shares: extract the caller, run one
// operation on the blocking pool, answer 200 with JSON or the ApiError.

#include <expected>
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

// The percent-decoded text of a path value, or the answer refusing it.
inline std::expected<std::string, http::Response> path_value(RouteRequest& q, std::string_view name) {
  const std::string* raw = q.param(name);
  auto text = server::http::path_text({name, raw ? std::string_view(*raw) : std::string_view()});
  if (!text) return std::unexpected(server::http::rejection_response(text.error()));
  return std::move(*text);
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
  std::string held;
  server::http::RequestView view = server::http::request_view(q.request, kDefaultBodyLimit, held);
  auto body = server::http::json_body<T>(view);
  if (!body) return std::unexpected(server::http::rejection_response(body.error()));
  return ProjectCall<T>{std::move(*caller), std::move(*project), std::move(*body)};
}

// Runs one operation of the request on the blocking pool.
template <class F>
auto run(RouteRequest& q, F&& op) {
  return blocking_api(q.backend.db(), q.request.gone, std::forward<F>(op));
}

}  // namespace trov::api
