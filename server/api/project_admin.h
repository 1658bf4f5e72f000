#pragma once

// The handlers of a project's administration routes: its description,
// members and rules, roles, namespaces, views and move. Each extracts the
// caller, then its path values and body, runs one project operation on the
// blocking pool and answers 200 with JSON or the ApiError; access is checked
// inside the operations.

#include "server/http/message.h"
#include "server/http/router.h"

namespace trov::api {

http::Response update_project(RouteRequest& q);    // PUT /api/v1/projects/{project}
http::Response read_members(RouteRequest& q);      // GET  .../members
http::Response change_member(RouteRequest& q);     // POST .../members
http::Response replace_rules(RouteRequest& q);     // PUT  .../rules
http::Response read_roles(RouteRequest& q);        // GET  .../roles
http::Response put_role(RouteRequest& q);          // PUT  .../roles/{name}
http::Response remove_role(RouteRequest& q);       // DELETE .../roles/{name}
http::Response read_namespaces(RouteRequest& q);   // GET  .../namespaces
http::Response put_namespace(RouteRequest& q);     // PUT  .../namespaces/{name}
http::Response remove_namespace(RouteRequest& q);  // DELETE .../namespaces/{name}
http::Response read_views(RouteRequest& q);        // GET  .../views
http::Response put_view(RouteRequest& q);          // PUT  .../views/{name}
http::Response remove_view(RouteRequest& q);       // DELETE .../views/{name}
http::Response put_project_move(RouteRequest& q);  // PUT  .../move

}  // namespace trov::api
