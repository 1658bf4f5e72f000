#include "server/api/identity.h"

#include "api/identity.h"
#include "api/identity_bodies.h"
#include "server/api/helpers.h"
#include "server/api/route_frame.h"
#include "server/http/decode_request.h"
#include "server/ops/identity_ops.h"

namespace trov::api {

namespace dec = server::http;

http::Response whoami(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller).error();
  if (auto ok = require_signed_in(*caller); !ok) return into_response(ok.error());
  return answer(run(q, [&](sql::Conn& c) { return identity_ops::whoami(c, *caller); }));
}

http::Response auth_config(RouteRequest& q) {
  return answer(run(q, [](sql::Conn& c) { return identity_ops::auth_config(c); }));
}

http::Response list_tokens(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller).error();
  if (auto ok = require_signed_in(*caller); !ok) return into_response(ok.error());
  return answer(run(q, [&](sql::Conn& c) { return identity_ops::list_tokens(c, *caller); }));
}

http::Response create_token(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller).error();
  std::string held;
  dec::RequestView view = dec::request_view(q.request, kDefaultBodyLimit, held);
  auto body = dec::json_body<CreateToken>(view);
  if (!body) return dec::rejection_response(body.error());
  if (auto ok = require_signed_in(*caller); !ok) return into_response(ok.error());
  return answer(run(q, [&](sql::Conn& c) { return identity_ops::create_token(c, *caller, *body); }));
}

http::Response revoke_token(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller).error();
  const std::string* raw = q.param("id");
  std::vector<dec::PathParam> params = {{"id", raw ? std::string_view(*raw) : std::string_view()}};
  auto id = dec::path_i64(params, 0);
  if (!id) return dec::rejection_response(id.error());
  if (auto ok = require_signed_in(*caller); !ok) return into_response(ok.error());
  return answer(run(q, [&](sql::Conn& c) { return identity_ops::revoke_token(c, *caller, *id); }));
}

}  // namespace trov::api
