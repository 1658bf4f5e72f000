#pragma once

// Conflict lines as the apply, unapply, goto and resolve texts show them.

#include <string>
#include <vector>

#include "core/file_change.h"
#include "lib/work/apply.h"

namespace trov::cli::cmd_work {

// Empty for none; else the "**Conflicts (n):**" heading and one line per
// conflict.
std::string conflict_lines(const std::vector<Conflict>& conflicts);
// conflict_lines, then the line that says to resolve and record (empty for
// none).
std::string conflict_block(const std::vector<Conflict>& conflicts);

// The text of an applied changeset: the first line of what was applied
// before it, its own line, its conflicts and what to do next.
std::string applied_text(const record::ApplyOutcome& report);

}  // namespace trov::cli::cmd_work
