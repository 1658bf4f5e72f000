#pragma once

// The handlers that move the mainline back (reset) and undo lands, and those
// that answer a changeset's readiness and queue it. Each extracts the caller,
// its path values and its JSON body, runs one operation on the blocking pool
// and answers 200 with JSON or the ApiError.

#include "server/http/message.h"
#include "server/http/router.h"

namespace trov::api {

http::Response reset(RouteRequest& q);            // POST /api/v1/projects/{project}/reset
http::Response unland(RouteRequest& q);           // POST /api/v1/projects/{project}/unland
http::Response changeset_ready(RouteRequest& q);  // GET /api/v1/projects/{project}/changesets/{id}/ready
http::Response queue_changeset(RouteRequest& q);  // POST /api/v1/projects/{project}/changesets/{id}/queue

}  // namespace trov::api
