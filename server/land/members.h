#pragma once

// Who may do what in a project: members with a built-in or custom role, and
// the project's custom roles. Each change is one transaction with its event.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/admin_bodies.h"
#include "api/projects.h"
#include "core/roles.h"
#include "server/db/access.h"
#include "server/db/errors.h"

namespace trov::ops {

// The wire records: a role whose stored abilities cannot be read lists none.
using Member = api::Member;
using ProjectRole = api::ProjectRole;
using SetProjectRole = api::SetProjectRole;

db::ApiResult<void> set_member(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                               std::string_view user, std::optional<std::string> role);
db::ApiResult<std::vector<Member>> list_members(sql::Conn& conn, int64_t project_id);
db::ApiResult<std::vector<ProjectRole>> list_project_roles(sql::Conn& conn, int64_t project_id);
db::ApiResult<void> set_project_role(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                                     std::string_view name, const SetProjectRole& role);
db::ApiResult<void> delete_project_role(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                                        std::string_view name);

}  // namespace trov::ops
