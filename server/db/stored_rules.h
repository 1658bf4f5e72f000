#pragma once

// Reading a project's stored rules (projects.rules) for access resolution.

#include <string_view>

#include "api/rules.h"

namespace trov::db {

// The rules stored for `project`. A text that does not read counts as no
// rules (stored data may rely on that), but the failure is logged at warning
// level with the project and the reading error, so that an admin can see why
// its rules are not in force. The stored text is left as it is.
api::ProjectRules read_stored_project_rules(std::string_view project, std::string_view text);

}  // namespace trov::db
