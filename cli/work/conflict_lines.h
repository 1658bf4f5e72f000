#pragma once

// The conflict lines of a worktree looking back at an older revision after
// a changeset was put back or taken out: the heading and one line per
// conflict, without the closing line of the conflicts section.

#include <string>
#include <vector>

#include "core/file_change.h"

namespace trov::cli::cmd_work {

// Empty for none.
std::string conflict_lines(const std::vector<Conflict>& conflicts);

}  // namespace trov::cli::cmd_work
