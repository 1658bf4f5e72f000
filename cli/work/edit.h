#pragma once

// `trov edit`, `trov move` and `trov archive`: a changeset's title,
// description, topic, stack and namespace, and taking it out of flight.

#include <string>

#include "cli/commands/work.h"
#include "cli/context.h"
#include "cli/output.h"
#include "lib/work/edits.h"

namespace trov::cli::cmd_work {

CommandOutput print_updated(const changesets::UpdateOutcome& outcome);
CommandOutput print_archived(const changesets::ArchiveOutcome& outcome);

CommandResult<CommandOutput> edit(const Ctx& ctx, const commands::Edit& args);
CommandResult<CommandOutput> move_changeset(const Ctx& ctx, const commands::Move& args);
CommandResult<CommandOutput> archive(const Ctx& ctx, const std::string& reference);

}  // namespace trov::cli::cmd_work
