/*
 * Reads and replaces the server's sign-in settings, and trades a provider's ID token for a token
 * of this server. Both settings handlers demand a server admin, while the login takes no caller,
 * since the ID token is what identifies the user. Login loads the settings in one database
 * operation, verifies the token with none open, and completes in a second.
 */
#include "server/api/oidc_routes.h"

#include <ctime>

#include "api/identity_bodies.h"
#include "server/api/helpers.h"
#include "server/api/route_frame.h"
#include "server/land/oidc.h"
#include "server/oidc/discovery.h"
#include "server/oidc/sign_in.h"
#include "server/ops/identity_ops.h"

namespace trov::api {

http::Response admin_oidc(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller).error();
  if (auto ok = require_server_admin(*caller); !ok) return into_response(ok.error());
  return answer(run(q, [](sql::Conn& c) { return identity_ops::auth_config(c); }));
}

http::Response set_admin_oidc(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller).error();
  auto body = json_body_of<AuthConfig>(q);
  if (!body) return std::move(body).error();
  // Comes after the body is decoded, so a malformed body gets its own refusal even from a
  // non-admin, but before the provider is contacted.
  if (auto ok = require_server_admin(*caller); !ok) return into_response(ok.error());
  // Settings are stored only for a provider that answers as itself; turning
  // sign-in off needs no network.
  if (body->oidc)
    if (auto found = oidc::discover(body->oidc->issuer); !found) return into_response(found.error());
  return answer(run(q, [&](sql::Conn& c) { return identity_ops::set_oidc_config(c, *caller, *body); }));
}

http::Response oidc_login(RouteRequest& q) {
  auto body = json_body_of<OidcLogin>(q);
  if (!body) return std::move(body).error();
  auto config = run(q, [](sql::Conn& c) { return ops::load_oidc_config(c); });
  if (!config) return into_response(config.error());
  // The outer result holds a failed load; the inner one is empty when no provider is configured.
  if (!*config)
    return into_response(db::bad_request("this server has no OIDC login configured", "ask an admin for a token"));
  auto claims = oidc::verify_id_token(**config, body->id_token, static_cast<int64_t>(std::time(nullptr)));
  if (!claims) return into_response(claims.error());
  return answer(
      run(q, [&](sql::Conn& c) { return ops::complete_oidc_login(c, **config, *claims, body->label); }));
}

}  // namespace trov::api
