/*
 * Lists a project's changesets, works out how those in flight fit with a chosen set, and fetches
 * the checks of one changeset. Listing asks the server first, adds what the worktree knows
 * (current, applied, local records), computes the fit, and only then narrows the rows by owner and
 * readiness. That order matters: the fit has to see rows the narrowing drops, and the narrowing
 * moves the rows out of the fetched list.
 */
#include "lib/work/list.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "core/expected.h"
#include "core/json_record.h"
#include "lib/worktree/worktree.h"

namespace trov::changesets {

namespace {

// Fetches and decodes one changeset list. A single element that does not decode fails the whole
// call, so callers never work from a partial list.
client::Result<std::vector<api::ChangesetInfo>> get_list(client::Client& client, std::string_view path) {
  auto response = TROV_TRY(client.get(path));
  std::vector<api::ChangesetInfo> out;
  const json::Array* items = response.body.as_array();
  if (!items) return std::unexpected(client::Error::other("reading the changeset list: expected an array"));
  for (const json::Value& item : *items) {
    // Each element is written back to text because from_str parses text.
    auto info = json::from_str<api::ChangesetInfo>(json::to_string(item));
    if (!info) return std::unexpected(client::Error(info.error()).context("reading the changeset list"));
    out.push_back(std::move(*info));
  }
  return out;
}

bool in_namespace(std::string_view ns, std::string_view under) {
  // The '/' test keeps the match on whole segments: "team/ui" is under "team", "teams" is not. The
  // size test makes the index valid.
  return ns == under || (ns.size() > under.size() && ns.starts_with(under) && ns[under.size()] == '/');
}

bool open_state(const std::string& state) { return state == "active" || state == "conflicted"; }

std::string trim(std::string_view s) {
  // The cast to unsigned char is needed because isspace is undefined for negative values. The
  // second loop stops at `a`, so text of only spaces comes out empty.
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

}  // namespace

std::string against_link(std::string_view server, std::string_view project, const std::vector<Uuid>& ids) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  // A project name containing '/' sits directly under the server; a plain one goes below
  // "/projects/".
  std::string part = project.find('/') != std::string_view::npos ? "/" + client::encode_component(project)
                                                                 : "/projects/" + client::encode_component(project);
  std::string joined;
  for (size_t i = 0; i < ids.size(); ++i) joined += (i ? "," : "") + local::short_id(ids[i]);
  return fmt::format("{}{}/changesets?against={}", server, part, joined);
}

// Measures the in-flight changesets against a set. Both branches fill the label, the ids not in
// flight and `to_check`; the rest is shared. `applied` is used only when the selector is
// "applied".
client::Result<FitInfo> against_report(const std::vector<api::ChangesetInfo>& in_flight, std::string_view selector,
                                       const std::vector<Uuid>& applied) {
  FitInfo fit;
  std::vector<Uuid> to_check;
  if (selector == "applied") {
    if (applied.empty())
      return std::unexpected(client::Error::user("nothing is applied here to check against",
                                                 "apply some with `trov apply <id>`, or name them: `--against <id>,<id>`"));
    fit.label = applied.size() == 1 ? std::string("the changeset applied here")
                                    : fmt::format("the {} changesets applied here", applied.size());
    // Applied ids absent from the in-flight list are reported, yet they stay in `to_check`.
    for (const Uuid& id : applied)
      if (std::none_of(in_flight.begin(), in_flight.end(), [&](const auto& c) { return c.id == id; }))
        fit.not_in_flight.push_back(local::short_id(id));
    to_check = applied;
  } else {
    std::vector<InFlightRef> refs;
    for (const auto& c : in_flight) refs.push_back({c.id, c.topic, c.topic_id});
    auto selection = against::select_in_flight(refs, selector);
    if (!selection)
      return std::unexpected(
          client::Error::user(selection.error(), "give ids from `trov list`, `topic:<name>`, or `applied`"));
    if (selector.starts_with("topic:")) {
      // 6 is the length of "topic:", so "topic: ui" is labelled with `ui`.
      fit.label = fmt::format("topic `{}`", trim(selector.substr(6)));
    } else {
      for (size_t i = 0; i < selection->ids.size(); ++i)
        fit.label += fmt::format("{}`{}`", i ? ", " : "", local::short_id(selection->ids[i]));
    }
    fit.not_in_flight = selection->unmatched;
    to_check = selection->ids;
  }
  std::vector<FitSummary> summaries;
  // Summaries cover the whole in-flight list, not just the chosen set, since a fit is looked up
  // for each entry below.
  for (const auto& c : in_flight) {
    FitSummary s;
    s.id = c.id;
    s.conflicts_with = c.conflicts_with;
    s.after = c.after;
    s.conflicted = c.state == "conflicted";
    summaries.push_back(std::move(s));
  }
  FitMap fits = against::fit_worker(summaries, to_check);
  // Walking the list gives `fit.set` the list's order, not the selector's, and leaves out ids that
  // are not in flight. Entries without a fit are simply missing from `fits`.
  for (const auto& c : in_flight) {
    auto f = against::fit_of(fits, c.id);
    if (!f) continue;
    if (f->kind == trov::Fit::Kind::InSet) fit.set.push_back(c.id);
    fit.fits.emplace(c.id, *f);
  }
  return fit;
}

client::Result<ListResult> list(const ctx::Ctx& ctx, const ListArgs& args) {
  auto sp = TROV_TRY(ctx::server_and_project(ctx));
  auto client = TROV_TRY(ctx::client_for(ctx, sp.server));
  const std::string project = client::encode_component(sp.project);

  ListResult out;
  out.project = sp.project;
  const std::string state = args.state.value_or("inflight");
  std::string path = fmt::format("/projects/{}/changesets?state={}", project, client::encode_component(state));
  if (args.mine) path += "&mine=true";
  if (args.topic) path += "&topic=" + client::encode_component(*args.topic);
  auto all = TROV_TRY(get_list(*client, path));

  if (sp.wt) {
    out.current = sp.wt->state.current;
    out.applied = sp.wt->state.applied;
    // Records that never reached the server.
    auto store = TROV_TRY(ctx::open_store(ctx, sp.server, sp.project));
    // Both conditions must hold: no server version, and still in state "local".
    for (auto& rec : TROV_TRY(local::list_changeset_heads(store)))
      if (!rec.server_version && rec.state == "local") out.local_only.push_back(std::move(rec));
  }

  // The against set: the one asked for, or by default the applied ones.
  std::optional<std::string> selector;
  // An explicit choice wins, and "none" switches the fit off. Without one, applied changesets are
  // used only if no state was asked for, so naming even "inflight" suppresses the default.
  if (args.against) {
    std::string t = trim(*args.against);
    if (t != "none") selector = t;
  } else if (!args.state && !out.applied.empty()) {
    selector = "applied";
  }
  if (selector) {
    // The fetched list serves only if it is the complete in-flight one. A topic or `mine` filter
    // would hide changesets the set may conflict with, so those cases fetch again. `by` and
    // readiness need no test because they are applied later. This is a copy, which leaves `all`
    // intact for the loop below.
    std::vector<api::ChangesetInfo> in_flight =
        state == "inflight" && !args.topic && !args.mine
            ? all
            : TROV_TRY(get_list(*client, fmt::format("/projects/{}/changesets?state=inflight", project)));
    auto fit = TROV_TRY(against_report(in_flight, *selector, out.applied));
    fit.web = against_link(sp.server, sp.project, fit.set);
    out.fit = std::move(fit);
  }

  for (auto& info : all) {
    // `by` matches either the exact owner or a namespace at or below it.
    if (args.by && info.owner != *args.by && !in_namespace(info.namespace_, *args.by)) continue;
    // Both readiness filters also require an open state, so a changeset that is neither active nor
    // conflicted passes neither of them.
    if (args.readiness == Readiness::ReadyOnly && !(open_state(info.state) && !info.draft)) continue;
    if (args.readiness == Readiness::DraftsOnly && !(open_state(info.state) && info.draft)) continue;
    out.changesets.push_back(std::move(info));
  }
  return out;
}

// Without a reference the worktree's current changeset is checked. The two cases that leave
// nothing to check return their own errors before the store is opened.
client::Result<CheckResult> check(const ctx::Ctx& ctx, const std::optional<std::string>& reference,
                                  const std::optional<std::string>& ref) {
  auto sp = TROV_TRY(ctx::server_and_project(ctx));
  std::string text;
  if (reference) {
    text = *reference;
  } else if (!sp.wt) {
    return std::unexpected(client::Error::user("which changeset?", "`trov check <id>`"));
  } else if (!sp.wt->state.current) {
    return std::unexpected(client::Error::user("no current changeset", "name one: `trov check <id>`"));
  } else {
    // The current id becomes text so that it goes through the same resolving as a typed reference.
    text = sp.wt->state.current->to_string();
  }
  auto store = TROV_TRY(ctx::open_store(ctx, sp.server, sp.project));
  auto client = TROV_TRY(ctx::client_for(ctx, sp.server));
  auto resolved = TROV_TRY(ctx::resolve_changeset_ref(*client, store, sp.project, text));
  std::string path = client::changeset_path(sp.project, resolved.id) + "/check";
  if (ref) path += "?ref=" + client::encode_component(*ref);
  auto response = TROV_TRY(client->get(path));
  CheckResult out;
  out.id = resolved.id;
  const json::Array* items = response.body.as_array();
  if (!items) return std::unexpected(client::Error::other("reading the check: expected an array"));
  // One unreadable entry fails the whole check, while an empty array is a valid result with no
  // refs.
  for (const json::Value& item : *items) {
    std::string why;
    auto c = api::read_ref_check(item, &why);
    if (!c) return std::unexpected(client::Error::other("reading the check: " + why));
    out.refs.push_back(std::move(*c));
  }
  return out;
}

}  // namespace trov::changesets
