#pragma once

// The OpenID Connect routes: the admin's settings (read and replaced, the
// issuer checked by fetching its discovery document first) and the
// exchange of a provider's ID token for a token of this server.

#include "server/http/message.h"
#include "server/http/router.h"

namespace trov::api {

http::Response admin_oidc(RouteRequest& q);      // GET /api/v1/admin/oidc
http::Response set_admin_oidc(RouteRequest& q);  // PUT /api/v1/admin/oidc
http::Response oidc_login(RouteRequest& q);      // POST /api/v1/auth/oidc (no caller)

}  // namespace trov::api
