#pragma once

// `trov apply`, `trov unapply` and `trov switch`: which changesets a
// worktree carries and which one `trov record` writes to. After `trov goto`
// apply and unapply put back or take out changesets that landed in the
// revision looked at.

#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/output.h"
#include "core/file_change.h"
#include "lib/work/apply.h"
#include "lib/work/goto.h"

namespace trov::cli::cmd_work {

// The text of an unapplied changeset (also the tail of `archive`).
std::string print_unapplied(const record::UnapplyOutcome& report);
std::string print_landed_toggle(const go_to::ToggleReport& report, go_to::Toggle mode);

// The JSON of an in-flight apply or unapply: id, files_written, conflicts.
Json applied_json(const Uuid& id, uint64_t files_written, const std::vector<Conflict>& conflicts);
Json landed_toggle_json(const go_to::ToggleReport& report);

// The text of switching to a changeset (no line break at the end).
std::string print_switched(const local::LocalChangeset& current);

CommandResult<CommandOutput> apply(const Ctx& ctx, const std::string& reference);
CommandResult<CommandOutput> unapply(const Ctx& ctx, const std::string& reference);
CommandResult<CommandOutput> switch_changeset(const Ctx& ctx, const std::string& reference);

}  // namespace trov::cli::cmd_work
