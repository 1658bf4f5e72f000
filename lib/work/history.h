#pragma once

// The mainline's history as the server tells it: one page of the log, with
// optional filters, and the blame of one file. Time bounds of the log are
// written by people ("2026-12-07", "2026-12-07T13:00:00+01:00", "3d ago") and
// become exact RFC 3339 times here, before anything is sent.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/client.h"
#include "lib/error.h"

#include "lib/ctx.h"

namespace trov::history {

// The optional filters of a log request.
struct LogFilters {
  std::optional<std::string> q;      // search text
  std::optional<std::string> who;    // a person
  std::optional<std::string> since;  // a time bound as written
  std::optional<std::string> until;  // a time bound as written
  uint64_t page = 0;                 // 0: not given
};

struct LogPage {
  std::string project;
  std::optional<std::string> path;  // the path filter as sent
  std::vector<client::LogEntry> entries;
  std::optional<uint64_t> total;  // "x-total-count"
};

struct BlameResult {
  std::string path;  // as sent
  std::vector<client::BlameLine> lines;
};

// A time bound as RFC 3339 UTC text with whole seconds and "Z": an RFC 3339
// time (any offset), a date (midnight UTC), or an amount of time before
// `now` ("90m", "6 h", "3days ago", "2w"). Anything else is the user error
// "{} is not a time".
client::Result<std::string> parse_time(std::string_view text, std::chrono::sys_seconds now);

// The request path of a log page (the path filter already worktree-relative
// when there is a worktree). Fails only on a time bound that does not parse.
client::Result<std::string> log_request(std::string_view project, const std::optional<std::string>& path,
                                        uint64_t limit, const LogFilters& filters, std::chrono::sys_seconds now);

// The request path of a blame.
std::string blame_request(std::string_view project, std::string_view path, std::optional<uint64_t> seq);

// One page of the project's mainline log.
client::Result<LogPage> log(const ctx::Ctx& ctx, const std::optional<std::string>& path, uint64_t limit,
                            const LogFilters& filters);

// Who last changed each line of a file, at the tip or at `seq`.
client::Result<BlameResult> blame(const ctx::Ctx& ctx, std::string_view path, std::optional<uint64_t> seq);

}  // namespace trov::history
