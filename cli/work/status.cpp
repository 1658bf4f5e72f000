/*
 * Shows the state of a worktree as markdown and JSON. status() asks the library once and hands the
 * same result to render_status and status_json, so both describe the same moment. Both treat a
 * worktree that looks at an older revision (`history` is set) apart from one at the tip. The
 * smaller section builders return plain text or a list of steps, which lets other commands place
 * them in their own reports.
 */
#include "cli/work/status.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/work/library.h"
#include "core/expected.h"
#include "lib/api/sync.h"
#include "lib/local/changesets.h"

namespace trov::cli::cmd_work {

namespace {

// Paths "a" and "b" give "`a`, `b`"; an empty list gives an empty string.
std::string backticked(const std::vector<std::string>& paths) {
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", paths[i]);
  return out;
}

}  // namespace

std::string in_conflict_section(const std::vector<status::ConflictedChangeset>& entries) {
  if (entries.empty()) return {};
  std::string out = fmt::format("\n**In conflict ({}):** pick one way forward for each.\n", entries.size());
  for (const auto& e : entries) {
    std::string reason;
    // The order of the cases matters. A diverged changeset is reported as such even if it also has
    // unresolved files. After that, any unresolved file means markers are left, and none means
    // they are resolved but still have to be recorded.
    if (e.kind == "diverged")
      reason = fmt::format("diverged: the server has v{}, newer than the version you edited", e.server_version.value_or(0));
    else if (!e.unresolved.empty())
      reason = "no longer applies cleanly to the tip; conflict markers in " + backticked(e.unresolved);
    else
      reason = "markers resolved in " + backticked(e.files) + ", not yet recorded";
    out += fmt::format("\n- `{}` {} — {}\n", local::short_id(e.id), e.title, reason);
    for (const auto& o : e.options) out += fmt::format("  - `{}`: {}\n", o.command, o.does);
  }
  return out;
}

std::string landed_in_section(uint64_t seq, const std::vector<status::LandedStatus>& landed) {
  if (landed.empty()) return {};
  std::string out = fmt::format("\nLanded in @{}:\n", seq);
  for (const auto& l : landed)
    out += fmt::format("- `{}` {} ({}){}\n", local::short_id(l.id), l.title, l.owner, l.out ? " — **taken out**" : "");
  return out;
}

// The first and last steps are always there, so the list is never empty. With three changesets
// landed and one of them taken out, both optional steps appear; with a single one still in place,
// neither does.
std::vector<std::string> history_next_steps(uint64_t seq, const std::vector<status::LandedStatus>& landed) {
  std::vector<std::string> steps{"build and test it; `trov goto @<n>` to look at another revision (`trov log` lists them)"};
  // Only the first changeset taken out is offered, even when there are several.
  auto out = std::find_if(landed.begin(), landed.end(), [](const auto& l) { return l.out; });
  if (out != landed.end())
    steps.push_back(fmt::format("`trov apply {}` to put the changeset taken out back", local::short_id(out->id)));
  // Taking one out to find a culprit helps only if several landed together and at least one is
  // still in.
  if (landed.size() > 1 && std::any_of(landed.begin(), landed.end(), [](const auto& l) { return !l.out; }))
    steps.push_back(fmt::format(
        "`trov unapply <id>` to take one of the changesets that landed in @{} out, to see which one did it", seq));
  steps.push_back("`trov sync` to return to the tip and your changesets");
  return steps;
}

// The top part has three forms: an older revision, the applied changesets, or a line saying there
// are none. Unrecorded changes, conflicts and next steps follow in each of them.
std::string render_status(const status::WorktreeStatus& st) {
  std::string out = fmt::format("## {} @ seq {}{}\n\n", st.project, st.seq, st.history ? " (history)" : "");
  if (st.history) {
    out += fmt::format(
        "Looking at mainline @{}, not the tip. Nothing can be recorded here; `trov sync` returns to the tip", st.seq);
    // The sentence above is left without its full stop so that either branch can finish it, with
    // the list of set-aside changesets or with a plain stop.
    if (!st.history->set_aside.empty()) {
      out += " and puts back the changesets set aside there:\n";
      for (const auto& [id, title] : st.history->set_aside) out += fmt::format("- `{}` {}\n", local::short_id(id), title);
    } else {
      out += ".\n";
    }
    out += landed_in_section(st.seq, st.history->landed);
  } else if (!st.applied.empty()) {
    out += "Applied changesets:\n";
    for (const auto& a : st.applied)
      out += fmt::format("- {}`{}` {} — {}, {}{} ({} files)\n", a.current ? "**current** " : "", local::short_id(a.id),
                         a.title, a.state, a.version ? fmt::format("v{}, ", *a.version) : "", a.sync, a.files);
  } else {
    out += "No changesets applied.\n";
  }
  out += "\n";
  if (!st.unrecorded.empty()) {
    out += fmt::format("Unrecorded changes ({}):\n", st.unrecorded.size());
    for (const auto& u : st.unrecorded) out += fmt::format("- {} `{}`\n", u.kind, u.path);
  } else {
    out += "No unrecorded changes.\n";
  }
  out += in_conflict_section(st.conflicted);

  std::vector<std::string> steps;
  if (st.history) {
    steps = history_next_steps(st.seq, st.history->landed);
  } else if (!st.unrecorded.empty()) {
    // With a current changeset the edits can be recorded into it; without one they need a new
    // changeset first.
    steps.push_back(st.current ? fmt::format("`trov record` to add these to `{}`", local::short_id(*st.current))
                               : std::string("`trov new \"<title>\"` to put these in a new changeset"));
  }
  // Landing is not suggested while the current changeset is itself in conflict; a conflict in
  // another one does not hold it back.
  if (st.current && std::none_of(st.conflicted.begin(), st.conflicted.end(),
                                 [&](const auto& c) { return c.id == *st.current; }))
    steps.push_back(fmt::format("`trov land` to land `{}` when it is ready", local::short_id(*st.current)));
  // The steps for an older revision already end with their own `trov sync` line, worded as a
  // return to the tip.
  if (!st.history) steps.push_back("`trov sync` to pick up the latest tip");
  out += output::next_steps(steps);
  return out;
}

Json status_json(const status::WorktreeStatus& st) {
  Json o = Json::object();
  o.set("project", st.project);
  o.set("seq", st.seq);
  // `current`, like `version` below, is null when there is none, so readers find the key either
  // way.
  o.set("current", st.current ? Json(st.current->to_string()) : Json());
  Json applied = Json::array();
  for (const auto& a : st.applied) {
    Json x = Json::object();
    x.set("id", a.id.to_string());
    x.set("title", a.title);
    x.set("state", a.state);
    x.set("version", a.version ? Json(*a.version) : Json());
    x.set("sync", a.sync);
    x.set("current", a.current);
    applied.push(std::move(x));
  }
  o.set("applied", std::move(applied));
  o.set("unrecorded", path_kind_json(st.unrecorded));
  // The paths with conflict markers appear as a list of their own only in the JSON; the text names
  // files per changeset in its conflict section.
  Json markers = Json::array();
  for (const auto& p : st.conflict_markers) markers.push(p);
  o.set("conflict_markers", std::move(markers));
  Json conflicts = Json::array();
  for (const auto& c : st.conflicted) conflicts.push(api::serialize_in_conflict(c));
  o.set("conflicts", std::move(conflicts));
  // Unlike `current`, this key is left out altogether at the tip, so its presence tells a reader
  // that the worktree is at an older revision.
  if (st.history) {
    Json h = Json::object();
    Json landed = Json::array();
    for (const auto& l : st.history->landed) {
      Json x = Json::object();
      x.set("id", l.id.to_string());
      x.set("title", l.title);
      x.set("owner", l.owner);
      x.set("out", l.out);
      landed.push(std::move(x));
    }
    h.set("landed", std::move(landed));
    Json aside = Json::array();
    for (const auto& [id, title] : st.history->set_aside) {
      Json x = Json::object();
      x.set("id", id.to_string());
      x.set("title", title);
      aside.push(std::move(x));
    }
    h.set("set_aside", std::move(aside));
    o.set("history", std::move(h));
  }
  return o;
}

CommandResult<CommandOutput> status(const Ctx& ctx) {
  auto lctx = TROV_TRY(library_ctx(ctx));
  auto st = TROV_TRY(status::status(lctx));
  return CommandOutput{render_status(st), status_json(st), false};
}

}  // namespace trov::cli::cmd_work
