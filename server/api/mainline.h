#pragma once

// The handlers of the content reads of a project's mainline: the tip, the
// files of a revision, the changed files between two revisions, the log and
// blame. Each extracts the caller, the project from the path and its query
// record (a query that does not fit is answered in plain text), runs one read
// on the blocking pool and answers 200 with JSON or the ApiError.

#include "server/http/message.h"
#include "server/http/router.h"

namespace trov::api {

http::Response get_tip(RouteRequest& q);    // GET /api/v1/projects/{project}/tip
http::Response get_tree(RouteRequest& q);   // GET /api/v1/projects/{project}/tree
http::Response get_diff(RouteRequest& q);   // GET /api/v1/projects/{project}/diff
http::Response get_log(RouteRequest& q);    // GET /api/v1/projects/{project}/log
http::Response get_blame(RouteRequest& q);  // GET /api/v1/projects/{project}/blame

}  // namespace trov::api
