#pragma once

// The operations on projects and what hangs off a project: creation, reads
// and description, rules, members, custom roles, namespaces, views and
// moves. Each is one unit of work that a handler runs through
// sql::run_blocking on behalf of the authenticated caller: it resolves the
// project for the caller first, keeps its writes and their events in one
// transaction of its own (on PostgreSQL a savepoint inside the attempt), and
// answers with an API record or an ApiError.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/admin_bodies.h"
#include "api/events.h"
#include "api/project.h"
#include "api/projects.h"
#include "api/rules.h"
#include "core/json.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/ops/temp_file.h"
#include "server/sql/conn.h"

namespace trov::project_ops {

using db::ApiResult;
using db::Caller;
using db::ProjectAccess;

// What an import is told besides the export itself.
struct ImportOptions {
  std::optional<uint64_t> limit;  // most uncompressed bytes the import may read
  std::optional<std::string> name;
  std::map<std::string, std::string> map;  // user in the export -> user here
  bool create_users = false;
  bool replace = false;
};

// What these operations call of the landing engine (members, roles,
// description and rules, the land queue) and of project transfer (the move
// marker). Server start-up installs the real ones; a missing one answers
// with the internal error.
struct ProjectServices {
  std::function<ApiResult<void>(sql::Conn&, const Caller&, const ProjectAccess&, std::string_view description)>
      set_project_description;
  std::function<ApiResult<void>(sql::Conn&, const Caller&, const ProjectAccess&, api::ProjectRules rules)>
      set_project_rules;
  // The lands it made are of no interest here.
  std::function<ApiResult<void>(sql::Conn&, int64_t project_id)> process_land_queue;
  std::function<ApiResult<std::vector<api::Member>>(sql::Conn&, int64_t project_id)> list_members;
  std::function<ApiResult<void>(sql::Conn&, const Caller&, const ProjectAccess&, std::string_view user,
                                std::optional<std::string_view> role)>
      set_member;
  std::function<ApiResult<std::vector<api::ProjectRole>>(sql::Conn&, int64_t project_id)> list_project_roles;
  std::function<ApiResult<void>(sql::Conn&, const Caller&, const ProjectAccess&, std::string_view name,
                                const api::SetProjectRole& body)>
      set_project_role;
  std::function<ApiResult<void>(sql::Conn&, const Caller&, const ProjectAccess&, std::string_view name)>
      delete_project_role;
  std::function<ApiResult<std::optional<api::ProjectMove>>(sql::Conn&, const ProjectAccess&, const Caller&,
                                                           const api::MoveRequest&)>
      set_project_move;
  // Writes the whole export to the stream; answers with its manifest.
  std::function<ApiResult<json::Value>(sql::Conn&, const ProjectAccess&, const Caller&, std::ostream&)>
      export_project;
  std::function<ApiResult<void>(sql::Conn&, const Caller&, std::string_view name, bool replace)>
      check_import_target;
  std::function<ApiResult<api::ImportResult>(sql::Conn&, const Caller&, std::istream&, const ImportOptions&)>
      import_project;
};
void set_project_services(ProjectServices services);
const ProjectServices& project_services();

// The summary of one project as the access step resolved it.
ApiResult<api::ProjectInfo> project_info(sql::Conn& conn, const ProjectAccess& access);

// ---------------------------------------------------------------- projects

ApiResult<api::ProjectInfo> create_project(sql::Conn& conn, const Caller& caller, std::string_view name,
                                           std::string_view description);
// The location of the new project's page ("/projects/{name}?done=project").
ApiResult<std::string> create_project_from_form(sql::Conn& conn, const Caller& caller, std::string_view name,
                                                std::string_view description);

ApiResult<api::ProjectInfo> get_project(sql::Conn& conn, const Caller& caller, std::string_view project);
// The projects the caller can read, in name order; the others are left out.
ApiResult<std::vector<api::ProjectInfo>> list_projects(sql::Conn& conn, const Caller& caller);
ApiResult<api::ProjectInfo> set_description(sql::Conn& conn, const Caller& caller, std::string_view project,
                                            std::optional<std::string_view> description);
ApiResult<void> set_description_from_form(sql::Conn& conn, const Caller& caller, std::string_view project,
                                          std::string_view description);
ApiResult<void> check_git_access(sql::Conn& conn, const Caller& caller, std::string_view project);

// ---------------------------------------------------------------- rules

// The fields of the settings page's rules form, as sent.
struct RulesForm {
  std::string required;
  std::string approvals;
  std::string protected_refs;
  std::optional<std::string> signed_;  // `signed`
  std::optional<std::string> shared_to_land;
  std::string ready_namespace;
  std::optional<std::string> public_;  // `public`
};

ApiResult<api::ProjectInfo> set_rules(sql::Conn& conn, const Caller& caller, std::string_view project,
                                      const api::ProjectRules& rules);
ApiResult<void> set_rules_from_form(sql::Conn& conn, const Caller& caller, std::string_view project,
                                    const RulesForm& form);
// The rules the form gives, starting from the current ones; the approvals
// refusal when its text is no number from 0 to 20.
ApiResult<api::ProjectRules> rules_from_form(api::ProjectRules current, const RulesForm& form);
// The text split at every "," and " ", pieces trimmed, empty ones dropped.
std::vector<std::string> split_on_chars_to_strings(std::string_view text, char a, char b);

// ---------------------------------------------------------------- members and roles

ApiResult<std::vector<api::Member>> list_members(sql::Conn& conn, const Caller& caller, std::string_view project);
ApiResult<void> set_member(sql::Conn& conn, const Caller& caller, std::string_view project, std::string_view user,
                           std::optional<std::string_view> role);
// "remove" as the role removes the user; the user name is trimmed.
ApiResult<void> set_member_from_form(sql::Conn& conn, const Caller& caller, std::string_view project,
                                     std::string_view user, std::string_view role);

ApiResult<std::vector<api::ProjectRole>> list_roles(sql::Conn& conn, const Caller& caller, std::string_view project);
ApiResult<std::vector<api::ProjectRole>> set_role(sql::Conn& conn, const Caller& caller, std::string_view project,
                                                  std::string_view name, const api::SetProjectRole& body);
ApiResult<std::vector<api::ProjectRole>> delete_role(sql::Conn& conn, const Caller& caller,
                                                     std::string_view project, std::string_view name);

// ---------------------------------------------------------------- namespaces

ApiResult<std::vector<api::NamespaceInfo>> list_namespaces(sql::Conn& conn, const Caller& caller,
                                                           std::string_view project);
ApiResult<api::NamespaceInfo> set_namespace(sql::Conn& conn, const Caller& caller, std::string_view project,
                                            std::string_view name, const api::SetNamespace& body);
// {"deleted": name}
ApiResult<json::Value> delete_namespace(sql::Conn& conn, const Caller& caller, std::string_view project,
                                        std::string_view name);
// Namespace names ordered by their "/"-separated parts (team, team/backend,
// team-x).
bool namespace_part_less(std::string_view a, std::string_view b);

// ---------------------------------------------------------------- views

ApiResult<std::vector<api::ViewInfo>> list_views(sql::Conn& conn, const Caller& caller, std::string_view project);
ApiResult<api::ViewInfo> set_view(sql::Conn& conn, const Caller& caller, std::string_view project,
                                  std::string_view name, const std::vector<std::string>& paths);
// {"deleted": name}
ApiResult<json::Value> delete_view(sql::Conn& conn, const Caller& caller, std::string_view project,
                                   std::string_view name);

// ---------------------------------------------------------------- moves

// The stored move, or none when it was cleared.
ApiResult<std::optional<api::ProjectMove>> move_project(sql::Conn& conn, const Caller& caller,
                                                        std::string_view project, const api::MoveRequest& request);

// A complete export in a temporary file, with its manifest. The file goes
// when the last holder lets go of it.
struct ExportFile {
  json::Value manifest;
  SharedTempFile file;
};
// Works while the project moves or after it moved. On PostgreSQL the
// transaction reads one REPEATABLE READ snapshot without the time limit; a
// failed export leaves no file behind.
ApiResult<ExportFile> export_project_file(sql::Conn& conn, const Caller& caller, std::string_view project);
// Refuses early an import whose named target the caller may neither create
// nor replace.
ApiResult<void> check_import_target(sql::Conn& conn, const Caller& caller, std::string_view name, bool replace);
// Imports the uploaded export, read from its first byte on every attempt;
// the upload itself stays with the handler.
ApiResult<api::ImportResult> import_project_file(sql::Conn& conn, const Caller& caller, const SharedTempFile& upload,
                                                 const ImportOptions& options);

}  // namespace trov::project_ops
