/*
 * Renders conflicts as a Markdown heading with their count and one bullet for each, naming path
 * and reason in the given order.
 */
#include "cli/work/conflict_lines.h"

#include <fmt/format.h>

namespace trov::cli::cmd_work {

std::string conflict_lines(const std::vector<Conflict>& conflicts) {
  if (conflicts.empty()) return {};
  std::string out = fmt::format("\n**Conflicts ({}):** files now contain conflict markers.\n", conflicts.size());
  for (const auto& c : conflicts) out += fmt::format("- `{}`: {}\n", c.path, c.reason);
  return out;
}

}  // namespace trov::cli::cmd_work
