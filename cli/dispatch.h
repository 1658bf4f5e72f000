#pragma once

// Runs one parsed command line: builds the context, records an undo point
// before the commands that change a worktree, and calls one handler.

#include <string>
#include <vector>

#include "cli/commands/command.h"
#include "cli/context.h"
#include "cli/output.h"

namespace trov::cli {

// `args` are the process arguments after the program name (for the undo
// point's command text).
CommandResult<CommandOutput> dispatch(commands::Cli cli, const std::vector<std::string>& args,
                                      const parser::Env& env);

// The undo label of a command that changes a worktree, if it is one.
std::optional<std::string_view> undo_label(const commands::Command& command);

}  // namespace trov::cli
