/*
 * Turns the results of landing, listing and checking changesets into Markdown for a reader and a
 * JSON value for programs. Each command handler takes the same path: it gets a library context,
 * calls the library, and hands the result to its render function, with TROV_TRY returning early on
 * an error. The render functions work from the result alone, so both forms of the output describe
 * the same answer. The list is the involved case, since rows may have to be grouped by how they
 * fit against a set of other changesets.
 */
#include "cli/work/land.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/dispatch.h"
#include "cli/work/library.h"
#include "cli/work/sync_report.h"
#include "core/expected.h"
#include "core/json_record.h"
#include "lib/api/sync.h"
#include "lib/local/changesets.h"

namespace trov::cli::cmd_work {

namespace {


bool contains(const std::vector<Uuid>& ids, const Uuid& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

bool ends_with(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

}  // namespace

CommandOutput render_land(const land::LandOutcome& o) {
  const api::LandResult& r = o.result;
  CommandOutput out;
  out.markdown = fmt::format("Landed {} changeset(s) as mainline seq {} ({} files):\n", r.landed.size(), r.seq,
                             r.files_changed);
  for (const auto& l : r.landed) out.markdown += fmt::format("- `{}` {} ({})\n", local::short_id(l.id), l.title, l.owner);
  for (const auto& t : r.tasks_completed) out.markdown += fmt::format("Completed task **#{}** {}.\n", t.number, t.title);
  if (r.rebased > 0) {
    // The sentence is left open here because its ending depends on whether the re-anchoring caused
    // conflicts: a plain full stop, or the ids that now conflict.
    out.markdown += fmt::format("\nRe-anchored {} in-flight changeset(s) to the new tip", r.rebased);
    out.markdown += r.newly_conflicted.empty() ? std::string(".\n")
                                               : fmt::format("; now conflicted: {}.\n", short_ids(r.newly_conflicted));
  }
  if (o.sync) out.markdown += "\n### Sync\n\n" + render_sync_report(*o.sync);
  // A failed sync goes into a successful output as a warning, not back as an error, because the
  // land itself is already done and must not look as if it had failed.
  if (o.sync_failed)
    out.markdown += fmt::format(
        "\n> warning: the land is done, but syncing this worktree afterwards failed: {}\n> Run `trov sync` to "
        "bring it onto the new tip.\n",
        *o.sync_failed);
  out.value = Json::object();
  out.value.set("land", api::serialize_land_result(r));
  if (o.sync) out.value.set("sync", api::serialize_sync_report(*o.sync));
  if (o.sync_failed) out.value.set("sync_failed", Json(*o.sync_failed));
  return out;
}

std::string changeset_row(const api::ChangesetInfo& c, const changesets::ListResult& result, bool with_fit,
                          const std::string& ending) {
  std::vector<std::string> tags;
  // The current changeset gets only this tag even when it is also among the applied ones.
  if (result.current && *result.current == c.id) tags.push_back("current");
  else if (contains(result.applied, c.id)) tags.push_back("applied");
  // The draft flag is shown only in these two states, so a landed changeset that still carries it
  // gets no tag.
  if (c.draft && (c.state == "active" || c.state == "conflicted")) tags.push_back("draft");
  // With a fit, the caller's grouping and row ending already tell about conflicts, so these two
  // tags would repeat it.
  if (!with_fit) {
    if (!c.conflicts_with.empty()) tags.push_back("conflicts with " + short_ids(c.conflicts_with));
    if (!c.blocked_by.empty()) tags.push_back("blocked by " + short_ids(c.blocked_by));
  }
  std::string tag_text;
  if (!tags.empty()) {
    tag_text = " [";
    // The tags "current" and "draft" come out as " [current; draft]"; with no tags the text stays
    // empty, and the row has no brackets or extra space.
    for (size_t i = 0; i < tags.size(); ++i) tag_text += (i ? "; " : "") + tags[i];
    tag_text += "]";
  }
  return fmt::format("- `{}` **{}** — {} v{}, in `{}`, by {} ({}){}{} — {} file(s){}{}", local::short_id(c.id), c.title,
                     c.state, c.version, c.namespace_, c.owner, c.persona,
                     c.topic ? fmt::format(", topic `{}`", *c.topic) : "",
                     c.landed_seq ? fmt::format(", landed at seq {}", *c.landed_seq) : "", c.files.size(), tag_text,
                     ending);
}

CommandOutput render_list(const changesets::ListResult& result, const std::string& label) {
  CommandOutput out;
  std::string& md = out.markdown;
  md = fmt::format("## Changesets {} in {} ({})\n\n", label, result.project, result.changesets.size());
  if (!result.fit) {
    for (const auto& c : result.changesets) md += changeset_row(c, result, false);
  } else {
    const auto& fit = *result.fit;
    // Rows are collected in one string for each group, because the summary sentence comes first in
    // the output and needs the final counts.
    std::string clean, conflict, tip, in_set, not_in_flight;
    size_t a = 0, cn = 0, t = 0, s = 0;
    for (const auto& c : result.changesets) {
      auto it = fit.fits.find(c.id);
      // A listed changeset that the fit does not mention is put aside without raising a count, so
      // the four counts can add up to less than the number in the heading.
      if (it == fit.fits.end()) {
        not_in_flight += changeset_row(c, result, true);
        continue;
      }
      const trov::Fit& f = it->second;
      switch (f.kind) {
        case trov::Fit::Kind::Clean:
          clean += changeset_row(c, result, true);
          ++a;
          break;
        case trov::Fit::Kind::Conflicts:
          conflict += changeset_row(c, result, true, fmt::format(" — conflicts with {}\n", short_ids(f.with)));
          ++cn;
          break;
        case trov::Fit::Kind::Tip:
          // The row's own line break is replaced by this ending, so each choice must end in one.
          // When the fit names another changeset, the text says that the trouble with the tip
          // comes from the one below.
          tip += changeset_row(c, result, true,
                               f.by ? fmt::format(" — builds on `{}`, which does\n", local::short_id(*f.by)) : "\n");
          ++t;
          break;
        case trov::Fit::Kind::InSet:
          in_set += changeset_row(c, result, true);
          ++s;
          break;
      }
    }
    // This label already says which set is meant, so its ids are left out of the sentence, and the
    // last counted group is titled to match.
    const bool applied_here = ends_with(fit.label, "applied here");
    md += "Against " + fit.label;
    if (!applied_here) md += " (" + short_ids(fit.set) + ")";
    // The verbs follow each count: 1, 2 and 0 give "1 applies cleanly", "2 conflict" and "0 need a
    // rebase onto the tip".
    md += fmt::format(": **{} {} cleanly**, {} {}, {} {} onto the tip.\n", a, a == 1 ? "applies" : "apply", cn,
                      cn == 1 ? "conflicts" : "conflict", t, t == 1 ? "needs a rebase" : "need a rebase");
    // These names come from the fit itself. They are separate from the local not_in_flight text,
    // which holds rows of listed changesets.
    if (!fit.not_in_flight.empty()) {
      std::string names;
      for (size_t i = 0; i < fit.not_in_flight.size(); ++i) names += fmt::format("{}`{}`", i ? ", " : "", fit.not_in_flight[i]);
      md += fmt::format("\nNot counted, not in flight on the server (landed, or not sent yet): {}.\n", names);
    }
    // An empty group leaves no heading behind, so a zero shows up only in the summary sentence.
    auto group = [&](const std::string& title, const std::string& rows) {
      if (!rows.empty()) md += fmt::format("\n### {}\n\n{}", title, rows);
    };
    group(fmt::format("Apply cleanly ({})", a), clean);
    group(fmt::format("Conflict ({})", cn), conflict);
    group(fmt::format("Conflict with the tip ({})", t), tip);
    group(fmt::format("{} ({})", applied_here ? "Applied here" : "In the set", s), in_set);
    group("Not in flight", not_in_flight);
  }
  if (result.changesets.empty()) md += "None visible to you.\n";
  if (!result.local_only.empty()) {
    md += "\nLocal only (not on the server yet):\n";
    for (const auto& l : result.local_only) md += fmt::format("- `{}` **{}**\n", local::changeset_short_id(l), l.title);
  }
  std::vector<std::string> steps{"`trov show <id>` for details, `trov apply <id>` to try one locally"};
  if (result.fit && result.fit->web) steps.push_back("the same on the web: " + *result.fit->web);
  md += output::next_steps(steps);

  // The JSON keeps the order of the result, not that of the groups, and local-only changesets
  // appear in the Markdown alone.
  out.value = Json::array();
  for (const auto& c : result.changesets) {
    Json v = json::to_value(c);
    if (result.fit)
      if (auto it = result.fit->fits.find(c.id); it != result.fit->fits.end()) v.set("against", api::serialize_fit(it->second));
    out.value.push(std::move(v));
  }
  return out;
}

CommandOutput render_check(const changesets::CheckResult& r) {
  CommandOutput out;
  out.markdown = fmt::format("## Where `{}` applies\n\n", local::short_id(r.id));
  // Without any refs the value is still an array, an empty one, and the Markdown is just the
  // heading.
  out.value = Json::array();
  for (const auto& c : r.refs) {
    if (c.clean) {
      out.markdown += fmt::format("- `{}` (seq {}): applies cleanly\n", c.ref, c.seq);
    } else {
      std::string paths;
      for (size_t i = 0; i < c.conflicts.size(); ++i) paths += fmt::format("{}`{}`", i ? ", " : "", c.conflicts[i].path);
      out.markdown += fmt::format("- `{}` (seq {}): **conflicts** in {}\n", c.ref, c.seq, paths);
    }
    out.value.push(api::serialize_ref_check(c));
  }
  return out;
}

CommandResult<CommandOutput> land(const Ctx& ctx, const std::vector<std::string>& ids,
                                  const std::optional<std::string>& topic) {
  auto lctx = TROV_TRY(library_ctx(ctx));
  return render_land(TROV_TRY(land::land(lctx, ids, topic)));
}

CommandResult<CommandOutput> list(const Ctx& ctx, const commands::List& args) {
  auto lctx = TROV_TRY(library_ctx(ctx));
  changesets::ListArgs la;
  la.state = args.state;
  la.topic = args.topic;
  la.by = args.by;
  la.against = args.against;
  la.mine = args.mine;
  // The command line and the library have separate enums of the same name, so each value is mapped
  // by hand; a new one needs a case here.
  switch (readiness(args)) {
    case Readiness::ReadyOnly: la.readiness = changesets::Readiness::ReadyOnly; break;
    case Readiness::DraftsOnly: la.readiness = changesets::Readiness::DraftsOnly; break;
    case Readiness::Any: la.readiness = changesets::Readiness::Any; break;
  }
  // Readiness is tested before the state, so a list of ready changesets in a given state is headed
  // "ready", and the state shows only in the rows.
  std::string label = la.readiness == changesets::Readiness::DraftsOnly ? "in draft"
                      : la.readiness == changesets::Readiness::ReadyOnly ? "ready"
                      : args.state                                        ? *args.state
                                                                          : "in flight";
  return render_list(TROV_TRY(changesets::list(lctx, la)), label);
}

CommandResult<CommandOutput> check(const Ctx& ctx, const commands::Check& args) {
  auto lctx = TROV_TRY(library_ctx(ctx));
  return render_check(TROV_TRY(changesets::check(lctx, args.id, args.reference)));
}

}  // namespace trov::cli::cmd_work
