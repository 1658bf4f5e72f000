/*
 * Turns the text of a task priority into a number from 0 to 4, or into an error message.
 */
#include "lib/tasks/priority.h"

#include <fmt/format.h>

#include "core/names.h"

namespace trov::tasks {

std::expected<uint8_t, std::string> parse_priority(std::string_view text) {
  auto not_priority = [&] { return std::unexpected(fmt::format("{} is not a priority (0-4 or P0-P4)", text)); };
  std::string_view rest = trim_white_space(text);
  while (!rest.empty() && (rest.front() == 'P' || rest.front() == 'p')) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return not_priority();
  unsigned value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return not_priority();
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit so that the value cannot overflow. It also splits the errors: 256
    // is "not a priority", while 5 to 255 are "out of range".
    if (value > 255) return not_priority();
  }
  if (value > 4) return std::unexpected(fmt::format("priority {} is out of range: 0 is the most urgent, 4 the least", value));
  return static_cast<uint8_t>(value);
}

}  // namespace trov::tasks
