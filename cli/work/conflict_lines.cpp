#include "cli/work/conflict_lines.h"

#include <fmt/format.h>

#include "cli/output.h"
#include "cli/work/library.h"

namespace trov::cli::cmd_work {

std::string conflict_lines(const std::vector<Conflict>& conflicts) {
  if (conflicts.empty()) return {};
  std::string out = fmt::format("\n**Conflicts ({}):** files now contain conflict markers.\n", conflicts.size());
  for (const auto& c : conflicts) out += fmt::format("- `{}`: {}\n", c.path, c.reason);
  return out;
}

std::string conflict_block(const std::vector<Conflict>& conflicts) {
  if (conflicts.empty()) return {};
  return conflict_lines(conflicts) + "\nResolve the markers, then `trov record`.\n";
}

namespace {
std::string applied_line(const record::ApplyOutcome& r) {
  return fmt::format("Applied `{}` {} ({} files written).\n", short_id(r.id), r.title, r.files_written);
}
}  // namespace

std::string applied_text(const record::ApplyOutcome& r) {
  std::string out;
  // The first line of an earlier report's text is the Applied line of the
  // farthest one in its chain.
  if (r.after) {
    const record::ApplyOutcome* farthest = r.after.get();
    while (farthest->after) farthest = farthest->after.get();
    out += applied_line(*farthest);
  }
  std::string sid = short_id(r.id);
  out += applied_line(r);
  out += conflict_block(r.conflicts);
  out += output::next_steps({
      r.conflicts.empty() ? fmt::format("`trov switch {}` to record edits into it", sid)
                          : fmt::format("fix the conflict markers, then `trov record -c {}` to resolve it", sid),
      fmt::format("`trov unapply {}` to take it out again", sid),
  });
  return out;
}

}  // namespace trov::cli::cmd_work
