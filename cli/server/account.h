#pragma once

// `trov login`, `trov logout`, `trov whoami` and `trov config`: signing in
// to servers and the per-user settings.

#include <optional>
#include <string>

#include "cli/commands/account.h"
#include "cli/context.h"
#include "cli/output.h"

namespace trov::cli::cmd_server {

// "{user}@{short host}", one of the two, or "trov CLI".
std::string login_client(const parser::Env& env);

CommandResult<CommandOutput> login(const Ctx& ctx, const commands::Login& command);
CommandResult<CommandOutput> logout(const Ctx& ctx, const commands::Logout& command);
CommandResult<CommandOutput> whoami(const Ctx& ctx);
CommandResult<CommandOutput> config(const Ctx& ctx, const commands::ConfigCommand& command);

}  // namespace trov::cli::cmd_server
