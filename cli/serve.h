#pragma once

// The handler of `trov serve`.

#include "cli/command_error.h"
#include "cli/commands/account.h"
#include "cli/output.h"

namespace trov::cli {

CommandResult<CommandOutput> serve(const commands::Serve& command);

}  // namespace trov::cli
