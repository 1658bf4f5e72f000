/*
 * Runs and renders goto and resolve. Going to a revision gives one report, from which both the
 * text and the JSON are made. Resolving turns three flags into one choice before it builds a
 * context, so a wrong combination fails before the library is called. The outcome is a variant
 * with one alternative for each choice, and each has its own text and JSON.
 */
#include "cli/work/goto.h"

#include <fmt/format.h>

#include "cli/work/library.h"
#include "cli/work/log.h"
#include "cli/work/record.h"
#include "cli/work/status.h"
#include "cli/work/sync_report.h"
#include "core/expected.h"
#include "core/file_change_json.h"
#include "lib/api/reports.h"

namespace trov::cli::cmd_work {

namespace {

// The changesets that landed in the revision; none is taken out right
// after going there.
std::vector<status::LandedStatus> landed_of(const go_to::GotoReport& r) {
  std::vector<status::LandedStatus> out;
  for (const auto& c : r.entry.changesets) out.push_back({c.id, c.title, c.owner, false});
  return out;
}

}  // namespace

std::string render_goto(const go_to::GotoReport& r) {
  std::string user = r.entry.user.value_or("");
  // This piece brings its own leading space and trailing comma, so when it is empty "landed" is
  // followed directly by the date. An empty user name counts as none.
  std::string by = user.empty() ? std::string() : fmt::format(" by {},", user);
  // Keeps what stands before the "T" of the timestamp; without a "T", find gives npos and the
  // whole text is kept.
  std::string date = r.entry.created_at.substr(0, r.entry.created_at.find('T'));
  std::string out = r.seq == r.tip_seq ? fmt::format("Looking at @{} (the tip), landed{} {}", r.seq, by, date)
                                       : fmt::format("Looking at @{} (the tip is @{}), landed{} {}", r.seq,
                                                     r.tip_seq, by, date);
  out += fmt::format(". {} files written.\n", r.files_written);
  if (!r.set_aside.empty()) {
    out += "\nSet aside until `trov sync` returns to the tip:\n";
    for (const auto& [id, title] : r.set_aside) out += fmt::format("- `{}` {}\n", short_id(id), title);
  }
  // Built once, because the landed section and the next steps both need the same list.
  auto landed = landed_of(r);
  out += landed_in_section(r.seq, landed);
  out += conflicts_section(r.conflicts);
  out += output::next_steps(history_next_steps(r.seq, landed));
  return out;
}

Json goto_json(const go_to::GotoReport& r) { return json::to_value(r); }

CommandResult<land::ResolveChoice> resolve_choice(bool mine, bool theirs, bool merge) {
  // Each bool adds 0 or 1, so the sum counts the flags given: none makes 0, two make 2, and both
  // are refused. Past this check exactly one is set, which is why the last return can only mean
  // merge.
  if (mine + theirs + merge != 1)
    return std::unexpected(CommandError::user(
        "choose one of --merge, --mine or --theirs",
        "--merge combines both versions; --mine overwrites the server's version with yours; --theirs discards your "
        "unsynced edits"));
  if (mine) return land::ResolveChoice::Mine;
  if (theirs) return land::ResolveChoice::Theirs;
  return land::ResolveChoice::Merge;
}

// The merged and theirs outcomes carry a sync report, which goes into both the text and the JSON;
// the mine outcome carries a version in its place.
CommandOutput render_resolved(const land::ResolveOutcome& outcome) {
  if (const auto* m = std::get_if<land::ResolveMerged>(&outcome)) {
    std::string sid = short_id(m->changeset.id);
    std::string text = fmt::format("Merged your edits to `{}` with the server's v{}.\n", sid, m->server_version);
    text += m->conflicts.empty() ? "No conflicts.\n\n" : conflicts_section(m->conflicts) + "\n";
    text += render_sync_report(m->sync);
    Json o = Json::object();
    o.set("id", m->changeset.id.to_string());
    o.set("conflicts", record_json(m->conflicts));
    o.set("sync", api::serialize_sync_report(m->sync));
    return CommandOutput{std::move(text), std::move(o)};
  }
  if (const auto* m = std::get_if<land::ResolveMine>(&outcome)) {
    Json o = Json::object();
    o.set("id", m->changeset.id.to_string());
    o.set("version", m->version ? Json(static_cast<uint64_t>(*m->version)) : Json());
    return CommandOutput{fmt::format("Pushed your version of `{}` over the server's (now v{}).",
                                     short_id(m->changeset.id), m->version.value_or(0)),
                         std::move(o)};
  }
  // Only ResolveTheirs is left after the two tests above. A further alternative would make
  // std::get throw unless it is handled before this line.
  const auto& t = std::get<land::ResolveTheirs>(outcome);
  Json o = Json::object();
  o.set("id", t.changeset.id.to_string());
  o.set("sync", api::serialize_sync_report(t.sync));
  return CommandOutput{
      fmt::format("Took the server's version of `{}`.\n\n", short_id(t.changeset.id)) + render_sync_report(t.sync),
      std::move(o)};
}

CommandResult<CommandOutput> goto_revision(const Ctx& c, const std::string& rev) {
  ctx::Ctx lib = TROV_TRY(library_ctx(c));
  go_to::GotoReport report = TROV_TRY(go_to::go_to(lib, rev));
  return CommandOutput{render_goto(report), goto_json(report)};
}

CommandResult<CommandOutput> resolve(const Ctx& c, const commands::Resolve& args) {
  land::ResolveChoice choice = TROV_TRY(resolve_choice(args.mine, args.theirs, args.merge));
  ctx::Ctx lib = TROV_TRY(library_ctx(c));
  land::ResolveOutcome outcome = TROV_TRY(land::resolve(lib, args.id, choice));
  return render_resolved(outcome);
}

}  // namespace trov::cli::cmd_work
