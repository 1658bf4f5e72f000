/*
 * Turns the results of the library's apply, unapply and switch calls into a command's two outputs,
 * Markdown text and a JSON value. Applying and unapplying each give back a variant: a toggle
 * report for a changeset that landed in the revision looked at, or an outcome for one in flight,
 * and the alternative it holds picks the renderers. Each command builds the library context first
 * and returns at the first error, so a failed call renders nothing.
 */
#include "cli/work/apply.h"

#include <fmt/format.h>

#include "cli/work/conflict_lines.h"
#include "cli/work/library.h"
#include "cli/work/record.h"
#include "core/expected.h"
#include "core/file_change_json.h"
#include "lib/api/reports.h"

namespace trov::cli::cmd_work {

std::string print_unapplied(const record::UnapplyOutcome& r) {
  std::string sid = short_id(r.id);
  std::string out = fmt::format(
      "Unapplied `{}` ({} files written). Its record is kept; `trov apply {}` brings it back.\n", sid,
      r.files_written, sid);
  if (!r.also_unapplied.empty()) out += "Also unapplied what builds on it: " + short_ids(r.also_unapplied) + ".\n";
  out += conflicts_section(r.conflicts);
  return out;
}

// One renderer serves both directions: mode picks only the wording, while the ids and numbers come
// from the report. The undo hint names the opposite command, so PutBack suggests `trov unapply`
// and TakeOut suggests `trov apply`.
std::string print_landed_toggle(const go_to::ToggleReport& r, go_to::Toggle mode) {
  bool back = mode == go_to::Toggle::PutBack;
  std::string sid = short_id(r.id);
  std::string out = back ? fmt::format("Put `{}` {} back into @{} ({} files written).\n", sid, r.title, r.seq,
                                       r.files_written)
                         : fmt::format("Took `{}` {} out of @{} ({} files written).\n", sid, r.title, r.seq,
                                       r.files_written);
  if (!r.also.empty())
    out += (back ? "Also put back what it builds on: " : "Also took out what builds on it: ") + short_ids(r.also) +
           ".\n";
  // r.out lists what is still out after this toggle, not what this call took out; that is why an
  // empty list reads as everything being in.
  if (!r.out.empty()) out += fmt::format("Taken out of @{}: {}.\n", r.seq, short_ids(r.out));
  else out += fmt::format("Every changeset that landed in @{} is in.\n", r.seq);
  if (!r.conflicts.empty()) out += conflict_lines(r.conflicts);
  out += output::next_steps({
      "build and test it",
      back ? fmt::format("`trov unapply {}` to take it out again", sid)
           : fmt::format("`trov apply {}` to put it back", sid),
      "`trov sync` to return to the tip and your changesets",
  });
  return out;
}

// Takes the three fields one by one because ApplyOutcome and UnapplyOutcome are separate types
// that share this JSON shape.
Json applied_json(const Uuid& id, uint64_t files_written, const std::vector<Conflict>& conflicts) {
  Json o = Json::object();
  o.set("id", id.to_string());
  o.set("files_written", files_written);
  o.set("conflicts", record_json(conflicts));
  return o;
}

Json landed_toggle_json(const go_to::ToggleReport& r) { return json::to_value(r); }

std::string print_switched(const local::LocalChangeset& c) {
  return fmt::format("Current changeset is now `{}` {}.", short_id(c.id), c.title);
}

CommandResult<CommandOutput> apply(const Ctx& c, const std::string& reference) {
  ctx::Ctx lib = TROV_TRY(library_ctx(c));
  record::ApplyReport report = TROV_TRY(record::apply(lib, reference));
  if (auto* toggled = std::get_if<go_to::ToggleReport>(&report))
    return CommandOutput{print_landed_toggle(*toggled, go_to::Toggle::PutBack), landed_toggle_json(*toggled)};
  // Reached only when the report is not a ToggleReport. A further alternative in the variant would
  // make std::get throw, so it needs its own branch above.
  const auto& applied = std::get<record::ApplyOutcome>(report);
  return CommandOutput{print_applied(applied), applied_json(applied.id, applied.files_written, applied.conflicts)};
}

CommandResult<CommandOutput> unapply(const Ctx& c, const std::string& reference) {
  ctx::Ctx lib = TROV_TRY(library_ctx(c));
  record::UnapplyReport report = TROV_TRY(record::unapply(lib, reference));
  if (auto* toggled = std::get_if<go_to::ToggleReport>(&report))
    return CommandOutput{print_landed_toggle(*toggled, go_to::Toggle::TakeOut), landed_toggle_json(*toggled)};
  const auto& out = std::get<record::UnapplyOutcome>(report);
  return CommandOutput{print_unapplied(out), applied_json(out.id, out.files_written, out.conflicts)};
}

CommandResult<CommandOutput> switch_changeset(const Ctx& c, const std::string& reference) {
  ctx::Ctx lib = TROV_TRY(library_ctx(c));
  local::LocalChangeset current = TROV_TRY(record::switch_changeset(lib, reference));
  Json o = Json::object();
  // The JSON carries the full id, while the text shows the short one.
  o.set("current", current.id.to_string());
  return CommandOutput{print_switched(current), std::move(o)};
}

}  // namespace trov::cli::cmd_work
