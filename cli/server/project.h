#pragma once

// `trov project`: creating, listing and showing projects.

#include "cli/commands/groups.h"
#include "cli/commands/project.h"
#include "cli/context.h"
#include "cli/output.h"

namespace trov::cli::cmd_server {

CommandResult<CommandOutput> project(const Ctx& ctx, const commands::ProjectCommand& command);
// `trov ref list`: the tip, the refs and tags, and the ref rules.
CommandResult<CommandOutput> ref_command(const Ctx& ctx, const commands::RefCommand& command);
// `trov view`: list, set and delete a project's saved views.
CommandResult<CommandOutput> view_command(const Ctx& ctx, const commands::ViewCommand& command);
// `trov namespace`: list, set and delete a project's namespaces.
CommandResult<CommandOutput> namespace_command(const Ctx& ctx, const commands::NamespaceCommand& command);

}  // namespace trov::cli::cmd_server
