#pragma once

// Creating a project with everything it needs to be used at once, and
// listing the projects a caller can see.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::db {

// With organisations enabled, project names are "<org>/<name>" and the
// organisation code checks them; it installs this check, which gives the
// owning organisation's id or a refusal. Without it, organisations are off.
using ProjectNameCheck =
    std::function<ApiResult<std::optional<int64_t>>(sql::Conn&, const Caller&, std::string_view name)>;
void set_project_name_check(ProjectNameCheck check);
bool organisations_enabled();

ApiResult<int64_t> create_project(sql::Conn& conn, const Caller& caller, std::string_view name,
                                  std::string_view description);
ApiResult<std::vector<std::string>> visible_project_names(sql::Conn& conn, const Caller& caller);

}  // namespace trov::db
