#pragma once

// `trov land`, `trov list` and `trov check`.

#include <optional>
#include <string>
#include <vector>

#include "cli/commands/work.h"
#include "cli/context.h"
#include "cli/output.h"
#include "api/changeset.h"
#include "lib/work/land.h"
#include "lib/work/list.h"

namespace trov::cli::cmd_work {

CommandResult<CommandOutput> land(const Ctx& ctx, const std::vector<std::string>& ids,
                                  const std::optional<std::string>& topic);
CommandResult<CommandOutput> list(const Ctx& ctx, const commands::List& args);
CommandResult<CommandOutput> check(const Ctx& ctx, const commands::Check& args);

CommandOutput render_land(const land::LandOutcome& outcome);
// `label` is "in draft", "ready", the state as given, or "in flight".
CommandOutput render_list(const changesets::ListResult& result, const std::string& label);
CommandOutput render_check(const changesets::CheckResult& result);

// One row of the list; `with_fit` leaves out the conflict tags, and
// `ending` replaces the closing line break.
std::string changeset_row(const api::ChangesetInfo& c, const changesets::ListResult& result, bool with_fit,
                          const std::string& ending = "\n");

}  // namespace trov::cli::cmd_work
