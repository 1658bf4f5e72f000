/*
 * Moves the worktree to an older mainline revision and, while it is there, takes landed changesets
 * out of that revision or puts them back. Both operations build a new base file map, compose the
 * expected files before and after the switch, and let update_files bring the disk from one to the
 * other before the state is saved. The history in the worktree state marks that it looks back: it
 * keeps the set-aside changesets, those that landed in the revision and those now out. The apply
 * and unapply entries choose their route by whether it is set.
 */
#include "lib/work/goto.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/changeset.h"
#include "core/expected.h"
#include "lib/local/changesets.h"
#include "lib/revision.h"
#include "lib/work/apply.h"
#include "lib/work/fetch.h"
#include "lib/worktree/compose.h"
#include "lib/worktree/file_map.h"
#include "lib/worktree/scan.h"
#include "lib/worktree/update.h"
#include "lib/worktree/worktree.h"

namespace trov::go_to {

// A set history is the sole sign of looking back; base_seq is not compared with the tip, so going
// to the tip's own number through go_to still counts as looking back.
std::optional<client::Error> ensure_at_tip(const worktree::WorktreeState& state, std::string_view action) {
  if (!state.history) return std::nullopt;
  return client::Error::user(
      fmt::format("this worktree is looking at @{}, not the tip, so it cannot {}", state.base_seq, action),
      "`trov sync` returns to the tip and your changesets (bringing unrecorded edits along)");
}

// The same check in a form that TROV_TRY can pass on.
client::Result<void> require_at_tip(const worktree::WorktreeState& state, std::string_view action) {
  if (auto refused = ensure_at_tip(state, action)) return std::unexpected(std::move(*refused));
  return {};
}

// Keeps the order in which the changesets were applied. One whose record is gone is still listed,
// with an empty title, so the caller sees every id that was set aside.
client::Result<std::vector<std::pair<Uuid, std::string>>> set_aside_changesets(const worktree::Worktree& wt,
                                                                               const local::LocalStore& store) {
  std::vector<std::pair<Uuid, std::string>> out;
  if (!wt.state.history) return out;
  for (const auto& id : wt.state.history->applied) {
    auto record = TROV_TRY(local::get_changeset_head(store, id));
    out.emplace_back(id, record ? record->title : std::string());
  }
  return out;
}

}  // namespace trov::go_to

// ---------------------------------------------------------------- goto

namespace trov::go_to {

namespace {

bool contains(const std::vector<Uuid>& ids, const Uuid& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

client::Error see_the_log(std::string message) {
  return client::Error::user(std::move(message), "see the revisions with `trov log`");
}

}  // namespace

// The paths are joined before encoding, so the whole list travels as one query value. An empty
// view gives an empty value.
std::string view_param(const std::vector<std::string>& view) {
  std::string joined;
  for (const auto& p : view) {
    if (!joined.empty()) joined += ',';
    joined += p;
  }
  return client::encode_component(joined);
}

client::Result<FileMap> fetch_revision_tree(client::Client& client, const local::LocalStore& store,
                                            std::string_view project, const std::vector<std::string>& view,
                                            uint64_t seq) {
  auto listing = TROV_TRY(client.get_tree_listing(
      fmt::format("/projects/{}/tree?seq={}&view={}", client::encode_component(project), seq, view_param(view))));
  // The blobs are stored before the map is returned, so the contents of the files it names can be
  // read locally.
  TROV_TRY(fetch::fetch_listing_objects(client, store, project, listing.files));
  FileMap files;
  for (auto& f : listing.files) files[f.path] = f.file;
  return files;
}

// The entry's own number is compared with the one asked for, so an answer about some other
// revision is reported as not found rather than used.
client::Result<client::LogEntry> fetch_log_entry(client::Client& client, std::string_view project, uint64_t seq) {
  auto page =
      TROV_TRY(client.log(fmt::format("/projects/{}/log?seq={}&limit=1", client::encode_component(project), seq)));
  for (auto& e : page.entries)
    if (e.seq == seq) return std::move(e);
  return std::unexpected(see_the_log(fmt::format("{} has no mainline revision @{}", project, seq)));
}

client::Result<GotoReport> go_to(const ctx::Ctx& ctx, std::string_view revision) {
  auto s = TROV_TRY(ctx::open_session(ctx));
  worktree::Worktree& wt = *s.wt;
  const local::LocalStore& store = *s.store;
  // Kept for the report, because base_seq is overwritten further down.
  const uint64_t from_seq = wt.state.base_seq;

  // The tip first: offline, that is what gets reported, whatever the argument.
  auto tip = TROV_TRY(s.client->tip(s.project));
  auto spec = TROV_TRY(revision::parse(revision));

  uint64_t target = 0;
  if (auto* m = std::get_if<revision::Mainline>(&spec)) {
    // A mainline reference without a number means the tip.
    target = m->seq.value_or(tip.seq);
  } else if (auto* cs = std::get_if<revision::Changeset>(&spec)) {
    Uuid id = TROV_TRY(ctx::resolve_changeset_id(store, *s.client, s.project, cs->id));
    auto info = TROV_TRY(s.client->get_changeset_info(client::changeset_path(s.project, id)));
    // Both the state and the number are required: only a landed changeset with a known revision
    // can be turned into a target.
    if (info.state == "landed" && info.landed_seq) {
      target = *info.landed_seq;
    } else {
      std::string short_id = local::short_id(id);
      return std::unexpected(client::Error::user(
          fmt::format("`{}` has not landed (it is {})", short_id, info.state),
          fmt::format("go to a mainline revision (`trov goto @12`), or try it with `trov apply {}`", short_id)));
    }
  } else {
    return std::unexpected(
        client::Error::user(fmt::format("{} is not one revision", revision),
                            "name a mainline revision (`@12`, `@` for the tip) or a landed changeset"));
  }
  if (target > tip.seq)
    return std::unexpected(see_the_log(fmt::format("mainline has no revision @{}; the tip is @{}", target, tip.seq)));

  // Fetched before the worktree state is touched, so a revision the log does not have ends the
  // call with that state as it was.
  auto entry = TROV_TRY(fetch_log_entry(*s.client, s.project, target));

  FileMap files;
  // With nothing taken out, the current base is exactly revision base_seq, so the difference to
  // the target is enough. From @12 to @9 the request has from=12 and to=9, and each change's new
  // side is then the file as of @9.
  if (!wt.state.history || wt.state.history->out.empty()) {
    files = wt.base;
    if (target != wt.state.base_seq) {
      auto diff = TROV_TRY(s.client->get_tree_diff(fmt::format("/projects/{}/diff?from={}&to={}&view={}",
                                                               client::encode_component(s.project),
                                                               wt.state.base_seq, target, view_param(wt.state.view))));
      TROV_TRY(fetch::fetch_diff_objects(*s.client, store, s.project, diff.changes));
      for (const auto& c : diff.changes) {
        // No new side means the path does not exist in the target.
        if (c.new_) files[c.path] = *c.new_;
        else files.erase(c.path);
      }
    }
  } else {
    // Some landed changesets are out: the base is no plain revision.
    files = TROV_TRY(fetch_revision_tree(*s.client, store, s.project, wt.state.view, target));
  }

  // The scan and the old expected files must be taken while the state still describes the old
  // base. Computed later, the switch itself would look like edits of the user.
  auto working = TROV_TRY(worktree::scan(wt));
  auto before = TROV_TRY(worktree::apply_changesets(wt, store));

  // Only the first step away from the tip records what was applied. Going to @12 with A and B
  // applied saves both; going on to @9 leaves that history alone, as applied is empty by then and
  // would overwrite the two.
  if (!wt.state.history) {
    worktree::History h;
    h.applied = wt.state.applied;
    h.current = wt.state.current;
    wt.state.history = std::move(h);
  }
  // Which changesets landed, and which of them are out, belongs to one revision, so both are reset
  // at each move.
  wt.state.history->landed = entry.changesets;
  wt.state.history->out.clear();
  // The set-aside changesets live on in the history. They are cleared here so that the composition
  // below yields the target revision without them.
  wt.state.applied.clear();
  wt.state.current.reset();
  wt.applied.clear();
  worktree::set_base_map(wt, std::move(files), std::nullopt);
  wt.state.base_seq = target;
  wt.state.base_tree = entry.tree;

  auto after = TROV_TRY(worktree::apply_changesets(wt, store));
  // Takes the files on disk, the old expected files and the new ones, which is what it needs to
  // tell unrecorded edits from the change of base. The label names the target side.
  auto update = TROV_TRY(
      worktree::update_files(wt, store, working, before.files, after.files, fmt::format("@{}", target)));
  // Comes after the files are updated, so the saved state does not name the new base before the
  // disk has been brought to it.
  TROV_TRY(worktree::save(wt));

  GotoReport report;
  report.project = s.project;
  report.from_seq = from_seq;
  report.seq = target;
  report.tip_seq = tip.seq;
  report.entry = std::move(entry);
  report.set_aside = TROV_TRY(set_aside_changesets(wt, store));
  report.files_written = update.updated;
  report.conflicts = std::move(update.conflicts);
  return report;
}

// ---------------------------------------------------------------- taking landed changesets out

client::Result<ToggleReport> toggle_landed(const ctx::Ctx& ctx, std::string_view argument, Toggle direction) {
  auto s = TROV_TRY(ctx::open_session(ctx));
  worktree::Worktree& wt = *s.wt;
  const local::LocalStore& store = *s.store;
  if (!wt.state.history)
    return std::unexpected(
        client::Error::user("this worktree is at the tip", "`trov goto @<n>` to look at an older revision"));
  // A working copy: the choices below change only h, and the worktree's own history is replaced
  // once the new file map is complete. An error on the way leaves it unchanged.
  worktree::History h = *wt.state.history;
  const uint64_t n = wt.state.base_seq;

  auto spec = TROV_TRY(revision::parse(argument));
  auto* cs = std::get_if<revision::Changeset>(&spec);
  if (!cs)
    return std::unexpected(client::Error::user(fmt::format("{} is not a changeset", argument),
                                               fmt::format("name one that landed in @{}; see `trov status`", n)));

  // Matched byte for byte against the landed ids' lower-case text.
  std::vector<const records::LandedRef*> hits;
  // Any prefix matches, so one that fits two landed ids is refused below as ambiguous instead of
  // taking the first.
  for (const auto& l : h.landed)
    if (l.id.to_string().starts_with(cs->id)) hits.push_back(&l);
  if (hits.empty()) {
    std::string hint = h.landed.size() >= 2
                           ? "`trov status` lists the ones that did; `trov sync` returns to the tip (and your changesets)"
                           : "`trov sync` returns to the tip (and your changesets) to work on in-flight ones";
    return std::unexpected(client::Error::user(
        fmt::format("no changeset matching {} landed in @{}, the revision this worktree is looking at", cs->id, n),
        std::move(hint)));
  }
  if (hits.size() > 1)
    return std::unexpected(client::Error::user(fmt::format("{} matches several changesets", cs->id),
                                               "use more characters of the id"));
  const Uuid x = hits.front()->id;
  const std::string title = hits.front()->title;
  const std::string short_x = local::short_id(x);

  // Asking for the state the changeset is already in is an error, not a silent success. This also
  // lets the code below rely on x being absent from h.out when taking out and present when putting
  // back.
  bool is_out = contains(h.out, x);
  if (direction == Toggle::TakeOut && is_out)
    return std::unexpected(client::Error::user(fmt::format("`{}` is already taken out at @{}", short_x, n),
                                               fmt::format("`trov apply {}` puts it back", short_x)));
  if (direction == Toggle::PutBack && !is_out)
    return std::unexpected(client::Error::user(fmt::format("`{}` is in at @{}", short_x, n),
                                               fmt::format("`trov unapply {}` takes it out", short_x)));

  std::vector<Uuid> landed_ids;
  for (const auto& l : h.landed) landed_ids.push_back(l.id);
  auto infos = TROV_TRY(fetch::fetch_changesets(*s.client, s.project, landed_ids));
  std::map<Uuid, client::ChangesetInfo> by_id;
  for (auto& i : infos) by_id.emplace(i.id, std::move(i));
  // Gives nothing both for a changeset that builds on no other and for one the server did not
  // return, so the latter is not followed as a dependency.
  auto after_of = [&](const Uuid& id) -> std::optional<Uuid> {
    auto it = by_id.find(id);
    if (it == by_id.end()) return std::nullopt;
    return it->second.after;
  };

  std::vector<Uuid> also;
  if (direction == Toggle::TakeOut) {
    // X, then in walks what builds on something already in the set.
    std::vector<Uuid> set{x};
    // Repeats until a pass finds nothing new, so the order of landed_ids does not matter. If B
    // builds on A and C on B, taking out A collects B in the first pass and C in the second,
    // because B joins the set only after its pass ends.
    for (;;) {
      std::vector<Uuid> collected;
      for (const auto& id : landed_ids) {
        if (contains(set, id)) continue;
        auto after = after_of(id);
        if (after && contains(set, *after)) collected.push_back(id);
      }
      if (collected.empty()) break;
      set.insert(set.end(), collected.begin(), collected.end());
    }
    // What was out already is dropped, so h.out gets no duplicates and also lists just what this
    // call adds. x stays at the front, as it was checked not to be out, which makes begin() + 1
    // valid.
    std::erase_if(set, [&](const Uuid& id) { return contains(h.out, id); });
    also.assign(set.begin() + 1, set.end());
    h.out.insert(h.out.end(), set.begin(), set.end());
  } else {
    // X, then down what it builds on; a chain that comes back on itself ends
    // where it would repeat.
    std::set<Uuid> visited;
    std::optional<Uuid> c = x;
    // With A, B and C out, each building on the one before, putting back B also puts back A, while
    // C stays out. also then holds just A, since x itself is not listed.
    while (c && visited.insert(*c).second) {
      if (auto it = std::find(h.out.begin(), h.out.end(), *c); it != h.out.end()) {
        h.out.erase(it);
        if (*c != x) also.push_back(*c);
      }
      auto after = after_of(*c);
      // The walk stops at a changeset that landed in another revision, as that one is part of the
      // base anyway.
      c = after && contains(landed_ids, *after) ? after : std::nullopt;
    }
  }

  ToggleReport report;
  FileMap files;
  // Once nothing is out, the revision's own listing is the answer and no merging is needed.
  if (h.out.empty()) {
    files = TROV_TRY(fetch_revision_tree(*s.client, store, s.project, wt.state.view, n));
  } else {
    // Starts from the revision before and replays the landed changesets that stay. With A, B and C
    // landed in @12 and B out, that is @11 plus A, then C. The test for 0 keeps the unsigned
    // subtraction from wrapping.
    files = TROV_TRY(fetch_revision_tree(*s.client, store, s.project, wt.state.view, n == 0 ? 0 : n - 1));
    std::string out_shorts;
    for (const auto& id : h.out) {
      if (!out_shorts.empty()) out_shorts += ", ";
      out_shorts += local::short_id(id);
    }
    for (const auto& id : landed_ids) {
      if (contains(h.out, id)) continue;
      auto it = by_id.find(id);
      // Going on without its changes would silently drop a changeset that is meant to stay in, so
      // the call ends here instead.
      if (it == by_id.end())
        return std::unexpected(
            client::Error::user(fmt::format("cannot see changeset `{}`, which landed in @{}", local::short_id(id), n),
                                "ask for read access to its namespace"));
      const std::vector<FileChange> changes = it->second.changes.value_or(std::vector<FileChange>{});
      std::vector<Hash> blobs;
      std::vector<FileRef> refs;
      std::vector<Hash> ops;
      for (const auto& c : changes) {
        for (const auto& r : c.file_refs()) {
          blobs.push_back(r.blob);
          refs.push_back(r);
        }
        ops.insert(ops.end(), c.ops.begin(), c.ops.end());
      }
      // The blobs are required and a missing one ends the call. The graphs and ops are fetched on
      // a best-effort basis, which leaves the rebase to report what it cannot do without.
      TROV_TRY(fetch::fetch_missing(*s.client, store, s.project, blobs));
      fetch::fetch_needed_objects(s.client.get(), store, s.project, refs, ops);
      // Every turn works on the files the previous one left, so the replay follows the order in
      // which the changesets are listed as landed.
      auto conflicts = TROV_TRY(changeset::rebase_onto_entries(
          store, files, changes,
          MergeLabels{fmt::format("changeset {}", local::short_id(id)), "base",
                      fmt::format("@{} without {}", n, out_shorts)}));
      for (auto& c : conflicts) report.conflicts.push_back(std::move(c));
    }
  }

  // As in go_to, the disk and the old expected files are read before the history and base map
  // change.
  auto working = TROV_TRY(worktree::scan(wt));
  auto before = TROV_TRY(worktree::apply_changesets(wt, store));
  wt.state.history = h;
  // base_seq is not changed: the worktree still looks at @n, though its files may now match no
  // revision. That is why go_to fetches a full listing when something is out.
  worktree::set_base_map(wt, std::move(files), std::nullopt);
  auto after = TROV_TRY(worktree::apply_changesets(wt, store));
  std::string label = direction == Toggle::TakeOut ? fmt::format("@{} without changeset {}", n, short_x)
                                                   : fmt::format("changeset {}", short_x);
  auto update = TROV_TRY(worktree::update_files(wt, store, working, before.files, after.files, label));
  // Added after those of the replay, so the report holds the conflicts of both stages.
  for (auto& c : update.conflicts) report.conflicts.push_back(std::move(c));
  TROV_TRY(worktree::save(wt));

  report.seq = n;
  report.id = x;
  report.title = title;
  report.also = std::move(also);
  report.out = h.out;
  report.files_written = update.updated;
  return report;
}

}  // namespace trov::go_to

// ---------------------------------------------------------------- the apply and unapply entries

namespace trov::record {

namespace {

// Whether the worktree looks back; the worktree is closed again at once.
client::Result<bool> looks_back(const ctx::Ctx& ctx) {
  // The guard and the worktree last only for this function, so the operation chosen next can open
  // the worktree itself.
  auto guard = ctx::guard_lock(ctx);
  auto wt = TROV_TRY(ctx::require_worktree(ctx));
  return wt.state.history.has_value();
}

}  // namespace

// Looking back, the reference is matched only against what landed in the current revision; at the
// tip it goes to apply_changeset. The variant's index, 1 or 0, tells the caller which of the two
// happened.
client::Result<ApplyReport> apply(const ctx::Ctx& ctx, std::string_view reference) {
  if (TROV_TRY(looks_back(ctx)))
    return ApplyReport(std::in_place_index<1>, TROV_TRY(go_to::toggle_landed(ctx, reference, go_to::Toggle::PutBack)));
  return ApplyReport(std::in_place_index<0>, TROV_TRY(apply_changeset(ctx, reference)));
}

// The counterpart of apply, with the same choice and the same indices. While looking back, the
// set-aside changesets cannot be unapplied through it, since they are not among the landed ones
// searched.
client::Result<UnapplyReport> unapply(const ctx::Ctx& ctx, std::string_view reference) {
  if (TROV_TRY(looks_back(ctx)))
    return UnapplyReport(std::in_place_index<1>,
                         TROV_TRY(go_to::toggle_landed(ctx, reference, go_to::Toggle::TakeOut)));
  return UnapplyReport(std::in_place_index<0>, TROV_TRY(unapply_changeset(ctx, reference)));
}

}  // namespace trov::record
