/*
 * Turns requests about the caller's own account into identity operations. Three templates carry
 * the shared steps: take the caller from the request, decode the input if there is one, check the
 * sign-in, run the operation on a connection and turn its result into a response. The first step
 * that fails ends the handler with its own response.
 */
#include "server/api/identity.h"

#include "api/identity.h"
#include "api/identity_bodies.h"
#include "server/api/helpers.h"
#include "server/api/route_frame.h"
#include "server/http/decode_request.h"
#include "server/ops/identity_ops.h"

namespace trov::api {

namespace dec = server::http;

namespace {

// A route of the signed-in caller without input.
template <class Op>
http::Response signed_in(RouteRequest& q, Op op) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller).error();
  if (auto ok = require_signed_in(*caller); !ok) return into_response(ok.error());
  return answer(run(q, [&](sql::Conn& c) { return op(c, *caller); }));
}

// A route of the signed-in caller with a JSON body.
template <class Body, class Op>
http::Response signed_in_body(RouteRequest& q, Op op) {
  // The body is decoded before the sign-in check, so a malformed body from a caller who isn't
  // signed in gets the decoding refusal.
  auto caller = caller_of(q);
  if (!caller) return std::move(caller).error();
  // Declared ahead of the view and kept until the operation is done, so anything the view or body
  // refers to in it stays valid.
  std::string held;
  dec::RequestView view = dec::request_view(q.request, kDefaultBodyLimit, held);
  auto body = dec::json_body<Body>(view);
  if (!body) return dec::rejection_response(body.error());
  if (auto ok = require_signed_in(*caller); !ok) return into_response(ok.error());
  return answer(run(q, [&](sql::Conn& c) { return op(c, *caller, *body); }));
}

// DELETE of one of the caller's things by its id in the path.
template <class Op>
http::Response delete_by_id(RouteRequest& q, Op op) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller).error();
  // A missing parameter goes on as empty text, so the null pointer is never dereferenced and
  // path_i64 decides the answer.
  const std::string* raw = q.param("id");
  std::vector<dec::PathParam> params = {{"id", raw ? std::string_view(*raw) : std::string_view()}};
  auto id = dec::path_i64(params, 0);
  if (!id) return dec::rejection_response(id.error());
  if (auto ok = require_signed_in(*caller); !ok) return into_response(ok.error());
  return answer(run(q, [&](sql::Conn& c) { return op(c, *caller, *id); }));
}

}  // namespace

http::Response whoami(RouteRequest& q) { return signed_in(q, identity_ops::whoami); }

// Skips caller_of and the sign-in check, because a client needs these settings before it can sign
// in.
http::Response auth_config(RouteRequest& q) {
  return answer(run(q, [](sql::Conn& c) { return identity_ops::auth_config(c); }));
}

http::Response list_tokens(RouteRequest& q) { return signed_in(q, identity_ops::list_tokens); }
http::Response create_token(RouteRequest& q) { return signed_in_body<CreateToken>(q, identity_ops::create_token); }
http::Response revoke_token(RouteRequest& q) { return delete_by_id(q, identity_ops::revoke_token); }

http::Response list_keys(RouteRequest& q) { return signed_in(q, identity_ops::list_keys); }
http::Response add_key(RouteRequest& q) { return signed_in_body<AddKey>(q, identity_ops::add_key); }
http::Response revoke_key(RouteRequest& q) { return delete_by_id(q, identity_ops::revoke_key); }

}  // namespace trov::api
