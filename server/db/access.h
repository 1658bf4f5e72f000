#pragma once

// Resolving a project for a caller: the effective role and abilities, the
// role and ability refusals, and the project-move checks. A project the
// caller may not read answers exactly like a missing one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::db {

struct ProjectMove {
  std::string state;  // "moving" or "moved"
  std::string server;
  std::string project;
};

// One row of the access statement.
struct ProjectAccessRow {
  int64_t id = 0;
  std::string rules;
  std::optional<std::string> member_role;
  std::optional<std::string> org_role;
  std::optional<std::string> custom_role;
  std::optional<std::string> custom_abilities;
};

// The resolution without the move check.
ApiResult<ProjectAccess> resolve_project_access(sql::Conn& conn, const Caller& caller, std::string_view name,
                                                Role required);
// The pure part of it, on a row already read.
ApiResult<ProjectAccess> access_from_row(const Caller& caller, std::string_view name, Role required,
                                         const ProjectAccessRow& row);

// Resolution, then the move check (a read passes while the project moves).
ApiResult<ProjectAccess> project_for_role(sql::Conn& conn, const Caller& caller, std::string_view name,
                                          Role required);
// The read role, with the move check of a change: writes that need no
// ability of their own are paused while the project moves.
ApiResult<ProjectAccess> project_for_change(sql::Conn& conn, const Caller& caller, std::string_view name);
ApiResult<ProjectAccess> project_for_ability(sql::Conn& conn, const Caller& caller, std::string_view name,
                                             Ability ability);
// As project_for_ability, but a path owner of the project passes the
// ability check.
ApiResult<ProjectAccess> project_for_ability_or_owner(sql::Conn& conn, const Caller& caller, std::string_view name,
                                                      Ability ability);
ApiResult<void> require_ability(const ProjectAccess& access, const Caller& caller, Ability ability);

sql::DbResult<std::optional<ProjectMove>> project_move(sql::Conn& conn, int64_t project_id);
ApiError project_moved_error(std::string_view name, const ProjectMove& move);
json::Value project_move_json(const ProjectMove& move);

}  // namespace trov::db
