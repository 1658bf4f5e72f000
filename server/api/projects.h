#pragma once

// The handlers of the project routes that are built: listing, reading and
// creating projects. Each extracts the caller, then its path value or body,
// makes its own check, runs one operation on the blocking pool and answers
// 200 with JSON or the ApiError.

#include "server/http/message.h"
#include "server/http/router.h"

namespace trov::api {

http::Response list_projects(RouteRequest& q);   // GET /api/v1/projects
http::Response create_project(RouteRequest& q);  // POST /api/v1/projects
http::Response read_project(RouteRequest& q);    // GET /api/v1/projects/{project}

}  // namespace trov::api
