#pragma once

// `trov log` and `trov blame`: the mainline history kept on the server, a
// page at a time, and who last changed each line of a file.

#include <cstdint>
#include <optional>
#include <string>

#include "cli/commands/work.h"
#include "cli/context.h"
#include "cli/output.h"
#include "lib/client.h"
#include "lib/work/history.h"

namespace trov::cli::cmd_work {

// The word for what made a revision: "undid @3, @4", "reset to @2",
// "imported" or "landed".
std::string revision_kind(const client::LogEntry& entry);

// The filters as typed, for the heading and the closing line.
struct LogShown {
  std::optional<std::string> search;
  std::optional<std::string> by;
  std::optional<std::string> since;
  std::optional<std::string> until;
  uint64_t page = 0;  // 0: not given
};

std::string render_log(const history::LogPage& page, uint64_t limit, const LogShown& shown);
std::string render_blame(const history::BlameResult& blame);

// The API's JSON of a log entry and of a blame line.
Json log_entry_json(const client::LogEntry& entry);
Json blame_line_json(const client::BlameLine& line);

CommandResult<CommandOutput> log(const Ctx& ctx, const commands::Log& args);
CommandResult<CommandOutput> blame(const Ctx& ctx, const commands::Blame& args);

}  // namespace trov::cli::cmd_work
