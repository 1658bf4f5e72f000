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

// `diff` without a revision whose first path reads as one: that path
// becomes the revision.
void take_revision_from_paths(commands::Diff& diff);

// `list --ready` and `--draft` as one filter; `--ready` wins.
enum class Readiness { Any, ReadyOnly, DraftsOnly };
Readiness readiness(const commands::List& list);

// The undo label of a command that changes a worktree, if it is one.
std::optional<std::string_view> undo_label(const commands::Command& command);

}  // namespace trov::cli
