#pragma once

// `trov diff`: the unrecorded edits with their hunk ids, or the changes of
// a revision, as a fenced unified diff.

#include "cli/commands/work.h"
#include "cli/context.h"
#include "cli/output.h"
#include "lib/work/diff.h"

namespace trov::cli::cmd_work {

CommandResult<CommandOutput> diff(const Ctx& ctx, const commands::Diff& args);

CommandOutput render_unrecorded_diff(const diff::UnrecordedDiff& d);
// `rev` as the user typed it.
CommandOutput render_revision_diff(const diff::RevisionDiff& d, std::string_view rev);

}  // namespace trov::cli::cmd_work
