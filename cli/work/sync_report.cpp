/*
 * Builds the Markdown text of one sync result. A headline is picked first, then come bullets for
 * pushes, landed changesets, conflicts and notes, then a summary of the work in flight. Everything
 * is appended to one string in reading order, so moving a block moves it in the output too.
 */
#include "cli/work/sync_report.h"

#include <fmt/format.h>

#include "cli/work/library.h"
#include "cli/work/record.h"
#include "cli/work/status.h"
#include "lib/local/changesets.h"

namespace trov::cli::cmd_work {

std::string render_sync_report(const api::SyncReport& r) {
  std::string out;
  // The first true case wins. A return to the tip is tested before equal seqs, so it is still
  // announced when from_seq equals to_seq.
  if (r.offline)
    out = "Server unreachable — nothing synced. Local work is kept and will sync later.\n";
  else if (r.returned_from)
    out = fmt::format(
        "Back from @{} to the tip, seq {} ({} files updated); changesets set aside there are applied again.\n",
        *r.returned_from, r.to_seq, r.files_updated);
  else if (r.from_seq == r.to_seq)
    out = fmt::format("Up to date at seq {}.\n", r.to_seq);
  else
    out = fmt::format("Moved from seq {} to seq {} ({} files updated).\n", r.from_seq, r.to_seq, r.files_updated);
  for (const auto& p : r.pushed)
    out += fmt::format("- pushed `{}` {} as v{} ({})\n", local::short_id(p.id), p.title, p.version, p.state);
  for (const auto& id : r.landed) out += fmt::format("- `{}` has landed; removed it from the applied set\n", local::short_id(id));
  out += conflicts_section(r.conflicts);
  for (const auto& n : r.notes) out += fmt::format("- {}\n", n);
  // The in-flight summary is left out when the server was not reached. With 3 in flight, 1 ready
  // and none conflicting it reads "3 visible changeset(s) in flight; 1 ready one applies cleanly
  // on top of yours. See `trov list --ready`."
  if (!r.offline) {
    out += fmt::format("\n{} visible changeset(s) in flight", r.in_flight);
    const size_t ready = r.ready_clean_on_applied.size();
    if (ready == 1) out += "; 1 ready one applies cleanly on top of yours";
    else if (ready > 1) out += fmt::format("; {} ready ones apply cleanly on top of yours", ready);
    if (!r.conflicting_with_applied.empty()) out += "; these conflict with yours: " + short_ids(r.conflicting_with_applied);
    out += ready ? ". See `trov list --ready`.\n" : ". See `trov list`.\n";
  }
  out += in_conflict_section(r.conflicted);
  return out;
}

}  // namespace trov::cli::cmd_work
