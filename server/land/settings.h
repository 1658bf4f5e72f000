#pragma once

// A project's description and rules; each change is one transaction with
// its event.

#include <string_view>

#include "server/db/access.h"
#include "server/db/errors.h"
#include "server/land/needs.h"

namespace trov::ops {

db::ApiResult<void> set_project_description(sql::Conn& conn, const db::Caller& caller,
                                            const db::ProjectAccess& access, std::string_view text);
// Checks and stores the rules (paths normalized).
db::ApiResult<void> set_project_rules(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                                      ProjectRules rules);

}  // namespace trov::ops
