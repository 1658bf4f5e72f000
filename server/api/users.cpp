/*
 * Serves the persona and user-administration routes by pairing each with a caller check and an
 * identity_ops call. Six of the seven handlers hand both to checked_route, which extracts the
 * caller and path, parses a body if the route has one, checks the caller and passes the call to
 * run; answer turns the outcome into the response. admin_impersonate spells out the same order
 * itself because its body may be absent. A step that fails returns its response at once, so the
 * operation runs only when the earlier steps have passed.
 */
#include "server/api/users.h"

#include <array>
#include <string_view>
#include <type_traits>

#include "api/identity.h"
#include "api/identity_bodies.h"
#include "server/api/helpers.h"
#include "server/api/route_frame.h"
#include "server/ops/user_ops.h"

namespace trov::api {

namespace {

using Check = std::expected<void, ApiError> (*)(const db::Caller&);

constexpr std::array<std::string_view, 0> kNoPath = {};
// The operations read this value as path[0], so a further name must be added after it.
constexpr std::array<std::string_view, 1> kUserPath = {"name"};

// The frame of these routes: the caller, the path values, then the JSON body
// (none when Body is void), the caller check, then op(conn, caller, path
// values[, body]) on the blocking pool.
template <class Body, size_t N, class Op>
http::Response checked_route(RouteRequest& q, const std::array<std::string_view, N>& names, Check check, Op op) {
  auto in = extract(q, names);
  if (!in) return std::move(in.error());
  // Without a body type the request body is not parsed at all, and op takes three arguments
  // instead of four.
  if constexpr (std::is_void_v<Body>) {
    if (auto ok = check(in->caller); !ok) return into_response(ok.error());
    return answer(run(q, [&](sql::Conn& c) { return op(c, in->caller, in->path); }));
  } else {
    auto body = json_body_of<Body>(q);
    if (!body) return std::move(body.error());
    // The body is parsed before this check, so a caller who lacks the right and also sends
    // malformed JSON gets the body's refusal, not the check's.
    if (auto ok = check(in->caller); !ok) return into_response(ok.error());
    // The lambda borrows in and body from this frame, so run must be finished with it before this
    // function returns.
    return answer(run(q, [&](sql::Conn& c) { return op(c, in->caller, in->path, *body); }));
  }
}

// The body of an impersonation: none without a Content-Type header, else a
// JSON ImpersonateRequest with the framework's refusals.
std::expected<ImpersonateRequest, http::Response> impersonation_body(RouteRequest& q) {
  std::string held;
  server::http::RequestView view = server::http::request_view(q.request, kDefaultBodyLimit, held);
  // A missing header yields a default request whatever bytes were sent; with the header present,
  // even an empty body goes to the JSON parser.
  if (!view.content_type) return ImpersonateRequest{};
  auto v = server::http::json_body<ImpersonateRequest>(view);
  if (!v) return std::unexpected(server::http::rejection_response(v.error()));
  return std::move(*v);
}

}  // namespace

http::Response list_personas(RouteRequest& q) {
  return checked_route<void>(q, kNoPath, require_signed_in, [](sql::Conn& c, const db::Caller& caller, auto&) {
    return identity_ops::list_personas(c, caller);
  });
}

http::Response create_persona(RouteRequest& q) {
  return checked_route<CreatePersona>(
      q, kNoPath, require_signed_in,
      [](sql::Conn& c, const db::Caller& caller, auto&, const CreatePersona& body) {
        return identity_ops::create_persona(c, caller, body);
      });
}

http::Response admin_list_users(RouteRequest& q) {
  return checked_route<void>(q, kNoPath, require_admin_or_site_admin,
                             [](sql::Conn& c, const db::Caller&, auto&) { return identity_ops::admin_list_users(c); });
}

http::Response admin_create_user(RouteRequest& q) {
  return checked_route<CreateUser>(q, kNoPath, require_admin_or_site_admin,
                                   [](sql::Conn& c, const db::Caller& caller, auto&, const CreateUser& body) {
                                     return identity_ops::admin_create_user(c, caller, body);
                                   });
}

http::Response admin_disable_user(RouteRequest& q) {
  // The flag comes from the body, so this one route passes on true and false alike.
  return checked_route<DisableUser>(
      q, kUserPath, require_server_admin,
      [](sql::Conn& c, const db::Caller& caller, const auto& path, const DisableUser& body) {
        return identity_ops::admin_disable_user(c, caller, path[0], body.disabled);
      });
}

http::Response admin_issue_token(RouteRequest& q) {
  return checked_route<void>(q, kUserPath, require_signed_in,
                             [](sql::Conn& c, const db::Caller& caller, const auto& path) {
                               return identity_ops::admin_issue_token(c, caller, path[0]);
                             });
}

http::Response admin_impersonate(RouteRequest& q) {
  auto in = extract(q, kUserPath);
  if (!in) return std::move(in.error());
  auto body = impersonation_body(q);
  if (!body) return std::move(body.error());
  if (auto ok = require_signed_in(in->caller); !ok) return into_response(ok.error());
  return answer(run(q, [&](sql::Conn& c) { return identity_ops::admin_impersonate(c, in->caller, in->path[0], *body); }));
}

}  // namespace trov::api
