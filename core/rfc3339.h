#pragma once

// Reading RFC 3339 times: the one reader of the client's time bounds and the
// server's log filters.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace trov {

// YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM) as the moment in
// UTC; a fraction of the second is dropped, a leap second (:60) read as the
// last second of its minute. Anything else, or a day the calendar does not
// have, is nothing.
std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view s);

// The moment as YYYY-MM-DDTHH:MM:SSZ (four-digit years, whole seconds).
std::string rfc3339_utc(std::chrono::sys_seconds t);

// The day, when the calendar has it (years from 1).
std::optional<std::chrono::sys_days> calendar_day(int y, int m, int d);

}  // namespace trov
