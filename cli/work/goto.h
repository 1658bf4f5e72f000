#pragma once

// `trov goto`: look at an older mainline revision; and `trov resolve`:
// settle a changeset that diverged from the server.

#include <string>

#include "cli/commands/work.h"
#include "cli/context.h"
#include "cli/output.h"
#include "lib/work/goto.h"
#include "lib/work/resolve.h"

namespace trov::cli::cmd_work {

std::string render_goto(const go_to::GotoReport& report);
Json goto_json(const go_to::GotoReport& report);

// The one choice of --merge, --mine and --theirs; anything else is refused
// with "choose one of --merge, --mine or --theirs".
CommandResult<land::ResolveChoice> resolve_choice(bool mine, bool theirs, bool merge);
CommandOutput render_resolved(const land::ResolveOutcome& outcome);

CommandResult<CommandOutput> goto_revision(const Ctx& ctx, const std::string& rev);
CommandResult<CommandOutput> resolve(const Ctx& ctx, const commands::Resolve& args);

}  // namespace trov::cli::cmd_work
