/*
 * Turns project requests into calls of the project operations. A handler settles who is calling
 * and decodes its input first, and a failure there is answered at once, before any database work.
 * What remains runs in a lambda handed to `run`, which supplies the connection, and `answer` turns
 * its result or error into the response.
 */
#include "server/api/projects.h"

#include <string>

#include "api/project.h"
#include "server/api/helpers.h"
#include "server/api/route_frame.h"
#include "server/db/projects.h"
#include "server/http/decode_request.h"
#include "server/ops/project_ops.h"
#include "server/ops/tenancy.h"

namespace trov::api {

namespace dec = server::http;

namespace {

// With organisations on, any signed-in user with a write or admin token for
// no one project; with them off, a server admin acting as one.
std::expected<void, ApiError> require_creator(const db::Caller& caller) {
  if (db::organisations_enabled()) return require_project_creator(caller);
  return require_server_admin(caller);
}

}  // namespace

http::Response list_projects(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller).error();
  return answer(run(q, [&](sql::Conn& c) { return project_ops::list_projects(c, *caller); }));
}

http::Response create_project(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller).error();
  std::string held;
  dec::RequestView view = dec::request_view(q.request, kDefaultBodyLimit, held);
  auto body = dec::json_body<CreateProject>(view);
  if (!body) return dec::rejection_response(body.error());
  // Checked after the body is decoded, so a malformed body gets its decoding refusal even from a
  // caller who may not create projects.
  if (auto ok = require_creator(*caller); !ok) return into_response(ok.error());
  std::string name = tenancy::qualify_project_name(*caller, body->name);
  return answer(run(q, [&](sql::Conn& c) {
    return project_ops::create_project(c, *caller, name, body->description);
  }));
}

http::Response read_project(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller).error();
  const std::string* raw = q.param("project");
  // A missing parameter is passed on as empty text instead of dereferencing null, which leaves the
  // verdict to path_text.
  auto project = dec::path_text({"project", raw ? std::string_view(*raw) : std::string_view()});
  if (!project) return dec::rejection_response(project.error());
  return answer(run(q, [&](sql::Conn& c) { return project_ops::get_project(c, *caller, *project); }));
}

}  // namespace trov::api
