#pragma once

// The handlers of the identity routes that are built: who-am-I, the public
// sign-in settings, the caller's tokens and signing keys. Each extracts the caller, then
// its path value or body, checks the caller, runs one operation on the
// blocking pool and answers 200 with JSON or the ApiError.

#include "server/http/message.h"
#include "server/http/router.h"

namespace trov::api {

http::Response whoami(RouteRequest& q);       // GET /api/v1/whoami
http::Response auth_config(RouteRequest& q);  // GET /api/v1/auth/config (no caller)
http::Response list_tokens(RouteRequest& q);  // GET /api/v1/tokens
http::Response create_token(RouteRequest& q);  // POST /api/v1/tokens
http::Response revoke_token(RouteRequest& q);  // DELETE /api/v1/tokens/{id}
http::Response list_keys(RouteRequest& q);     // GET /api/v1/keys
http::Response add_key(RouteRequest& q);       // POST /api/v1/keys
http::Response revoke_key(RouteRequest& q);    // DELETE /api/v1/keys/{id}

}  // namespace trov::api
