#pragma once

// `trov undo`, `trov undo --list` and `trov redo`.

#include <string_view>

#include "cli/context.h"
#include "cli/oplog.h"
#include "cli/output.h"

namespace trov::cli::cmd_undo {

CommandResult<CommandOutput> undo(const Ctx& ctx, bool list, oplog::OpLog& log = oplog::current());
CommandResult<CommandOutput> redo(const Ctx& ctx, oplog::OpLog& log = oplog::current());

// The Markdown of an undo or redo ("Undid" or "Redid").
CommandResult<std::string> describe(std::string_view verb, const oplog::OpOutcome& outcome, const Ctx& ctx,
                                    oplog::OpLog& log);

}  // namespace trov::cli::cmd_undo
