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

// The text path parameter `name`, percent-decoded.
inline std::expected<std::string, server::http::DecodeRejection> path_param(RouteRequest& q, std::string_view name) {
  const std::string* raw = q.param(name);
  return server::http::path_text({name, raw ? std::string_view(*raw) : std::string_view()});
}

// Runs one operation of the request on the blocking pool.
template <class F>
auto run(RouteRequest& q, F&& op) {
  return blocking_api(q.backend.db(), q.request.gone, std::forward<F>(op));
}

}  // namespace trov::api
