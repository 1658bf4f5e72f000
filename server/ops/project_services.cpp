/*
 * Connects the function table that project operations call through to the landing engine and the
 * transfer code, and implements the one service written here, the project move record. Callables
 * whose signatures already fit are stored as they are; the others get small lambdas that reorder
 * arguments, convert types or drop a result. A move request is checked first, then written as a
 * row in project_moves, then recorded as an event. The install step has to run before an operation
 * needs one of these services.
 */
#include "server/ops/project_services.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "core/hash.h"
#include "core/json_record.h"
#include "server/db/events.h"
#include "server/land/land.h"
#include "server/land/members.h"
#include "server/land/needs.h"
#include "server/land/settings.h"
#include "server/ops/project_ops.h"
#include "server/ops/project_transfer.h"

namespace trov::transfer {

// Opens no transaction of its own, so the row change and its event stand or fall together only
// when the caller already runs inside one.
db::ApiResult<std::optional<api::ProjectMove>> set_project_move(sql::Conn& conn, const db::ProjectAccess& access,
                                                                const db::Caller& caller,
                                                                const api::MoveRequest& request) {
  if (request.state == "none") {
    // Clearing a project that has no move stored is no error: the delete matches nothing and the
    // event is still written.
    TROV_TRY(db::api(conn.execute("DELETE FROM project_moves WHERE project_id = ?1", {access.project_id})));
    json::Object detail;
    detail.emplace_back("state", json::Value("none"));
    TROV_TRY(db::api(db::insert_event(conn, caller, access.project_id, "project.move", json::Value(std::move(detail)))));
    return std::nullopt;
  }
  if (request.state != "moving" && request.state != "moved")
    return std::unexpected(db::bad_request(fmt::format("unknown move state {}", json::to_json(request.state)),
                                               "use moving, moved or none"));
  std::string server = request.server;
  while (!server.empty() && server.back() == '/') server.pop_back();
  if (!server.starts_with("http://") && !server.starts_with("https://"))
    return std::unexpected(db::bad_request(fmt::format("{} is not a server URL", json::to_json(server)),
                                               "give the new server's http:// or https:// URL"));
  if (request.project.empty()) return std::unexpected(db::bad_request("name the project on the new server"));
  // A caller with user id 0 leaves this empty, so the row names no user instead of a user 0.
  std::optional<int64_t> user;
  if (caller.user_id != 0) user = caller.user_id;
  // A project has at most one move row; setting it again overwrites every column, created_at
  // included, so that time is the latest change.
  TROV_TRY(db::api(conn.execute(
      "INSERT INTO project_moves (project_id, state, server, project, user_id, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT (project_id) DO UPDATE SET state = ?2, server = ?3, project = ?4, user_id = ?5, created_at = ?6",
      {access.project_id, request.state, server, request.project, user, format_now_rfc3339()})));
  api::ProjectMove move{request.state, server, request.project};
  TROV_TRY(db::api(db::insert_event(conn, caller, access.project_id, "project.move",
                                    db::project_move_json({move.state, move.server, move.project}))));
  return move;
}

}  // namespace trov::transfer

namespace trov::project_ops {

void install_project_services() {
  ProjectServices s;
  s.set_project_description = [](sql::Conn& c, const Caller& caller, const ProjectAccess& access,
                                 std::string_view text) { return ops::set_project_description(c, caller, access, text); };
  // Both forms of the rules write the same stored JSON.
  s.set_project_rules = [](sql::Conn& c, const Caller& caller, const ProjectAccess& access,
                           api::ProjectRules rules) {
    // The rules cross over as JSON text, so a field takes effect only if both the serializer and
    // the parser handle it.
    return ops::set_project_rules(c, caller, access, ops::parse_project_rules(json::to_json(rules)));
  };
  s.process_land_queue = [](sql::Conn& c, int64_t project_id) -> ApiResult<void> {
    TROV_TRY(ops::process_land_queue(c, project_id));
    return {};
  };
  s.list_members = ops::list_members;
  s.set_member = [](sql::Conn& c, const Caller& caller, const ProjectAccess& access, std::string_view user,
                    std::optional<std::string_view> role) {
    // An absent role must stay absent and not become an empty string, because absence is a
    // separate case in this signature.
    return ops::set_member(c, caller, access, user, role ? std::optional<std::string>(*role) : std::nullopt);
  };
  s.list_project_roles = ops::list_project_roles;
  s.set_project_role = [](sql::Conn& c, const Caller& caller, const ProjectAccess& access, std::string_view name,
                          const api::SetProjectRole& body) {
    return ops::set_project_role(c, caller, access, name, body);
  };
  s.delete_project_role = [](sql::Conn& c, const Caller& caller, const ProjectAccess& access,
                             std::string_view name) { return ops::delete_project_role(c, caller, access, name); };
  s.set_project_move = transfer::set_project_move;
  s.export_project = [](sql::Conn& c, const ProjectAccess& access, const Caller& caller,
                        std::ostream& out) -> ApiResult<json::Value> {
    // Caller and access swap places between the two signatures.
    return json::to_value(TROV_TRY(transfer::export_project(c, caller, access, out)));
  };
  s.check_import_target = transfer::check_import_target;
  s.import_project = transfer::import_project;
  set_project_services(std::move(s));
}

}  // namespace trov::project_ops
