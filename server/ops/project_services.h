#pragma once

// Puts the landing engine's members, roles, description, rules and land
// queue, and the move record, behind the project operations' service
// table. The server calls it once at start-up.

#include <optional>

#include "api/admin_bodies.h"
#include "api/server_info.h"
#include "server/db/access.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::transfer {

// Sets, replaces or clears ("none") the project's move record with its
// "project.move" event; answers the record now stored, or none when cleared.
// Refuses an unknown state, a server that is no http(s) URL and an empty
// project name, in that order, before writing anything.
db::ApiResult<std::optional<api::ProjectMove>> set_project_move(sql::Conn& conn, const db::ProjectAccess& access,
                                                                const db::Caller& caller,
                                                                const api::MoveRequest& request);

}  // namespace trov::transfer

namespace trov::project_ops {

void install_project_services();

}  // namespace trov::project_ops
