#pragma once

// The handlers that submit a changeset version and land changesets. Each
// extracts the caller, its path values and its JSON body, makes its own
// checks, runs one operation on the blocking pool and answers 200 with JSON
// or the ApiError.

#include "server/http/message.h"
#include "server/http/router.h"

namespace trov::api {

http::Response put_changeset(RouteRequest& q);  // PUT /api/v1/projects/{project}/changesets/{id}
http::Response land(RouteRequest& q);           // POST /api/v1/projects/{project}/land

}  // namespace trov::api
