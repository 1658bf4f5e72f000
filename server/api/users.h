#pragma once

// The handlers of a user's personas and of the administration of users:
// listing and creating users, disabling them, full tokens issued to a user
// and an administrator acting as someone else. Each extracts the caller, its
// path value and body, checks the caller, runs one operation on the blocking
// pool and answers 200 with JSON or the ApiError.

#include "server/http/message.h"
#include "server/http/router.h"

namespace trov::api {

http::Response list_personas(RouteRequest& q);       // GET /api/v1/personas
http::Response create_persona(RouteRequest& q);      // POST /api/v1/personas
http::Response admin_list_users(RouteRequest& q);    // GET /api/v1/admin/users
http::Response admin_create_user(RouteRequest& q);   // POST /api/v1/admin/users
http::Response admin_disable_user(RouteRequest& q);  // POST /api/v1/admin/users/{name}/disable
http::Response admin_issue_token(RouteRequest& q);   // POST /api/v1/admin/users/{name}/tokens
http::Response admin_impersonate(RouteRequest& q);   // POST /api/v1/admin/users/{name}/impersonate

}  // namespace trov::api
