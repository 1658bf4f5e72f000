#pragma once

// `trov status`, and the sections it shares with the sync report and
// `goto`: the changesets in conflict, what landed in an older revision, and
// what to do while looking at one.

#include <cstdint>
#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/output.h"
#include "lib/work/status.h"

namespace trov::cli::cmd_work {

CommandResult<CommandOutput> status(const Ctx& ctx);

std::string render_status(const status::WorktreeStatus& st);
Json status_json(const status::WorktreeStatus& st);

// Empty for an empty list.
std::string in_conflict_section(const std::vector<status::ConflictedChangeset>& entries);
std::string landed_in_section(uint64_t seq, const std::vector<status::LandedStatus>& landed);
std::vector<std::string> history_next_steps(uint64_t seq, const std::vector<status::LandedStatus>& landed);

}  // namespace trov::cli::cmd_work
