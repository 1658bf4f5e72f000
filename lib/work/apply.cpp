/*
 * Changes which changesets a worktree holds and rewrites its files to match. Applying and
 * unapplying share one pattern: scan the working files, compose the applied set as it was, edit
 * the set, compose it again and let update_files take the files from the first composition to the
 * second. worktree::save follows, so an error in an earlier step returns before it.
 * apply_changeset collects the chain of prerequisites and runs apply_one on each, then on the
 * changeset asked for; switch_changeset only picks the current one.
 */
#include "lib/work/apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/changeset.h"
#include "core/expected.h"
#include "lib/local/store.h"
#include "lib/work/fetch.h"
#include "lib/work/record.h"
#include "lib/worktree/compose.h"
#include "lib/worktree/scan.h"
#include "lib/worktree/update.h"
#include "lib/worktree/worktree.h"

namespace trov::record {

namespace {

bool contains(const std::vector<Uuid>& ids, const Uuid& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

bool landed_or_archived(const client::ChangesetInfo& info) {
  return info.state == "landed" || info.state == "archived";
}

// The chain must not be empty, as its first id names the changeset at fault. For a chain A, B that
// leads back to A the links read "A → B → A".
client::Error cycle_error(const std::vector<Uuid>& chain, const Uuid& back_to) {
  std::string links;
  for (const auto& id : chain) links += local::short_id(id) + " → ";
  links += local::short_id(back_to);
  return client::Error::user(
      fmt::format("the changesets `{}` builds on form a cycle ({})", local::short_id(chain.front()), links),
      "make one of them build on something outside the cycle (`trov edit`), then apply again");
}

// Applies one changeset whose prerequisites are in place: steps from
// choosing the record to saving the worktree.
client::Result<ApplyOutcome> apply_one(ctx::Session& s, const client::ChangesetInfo& info) {
  worktree::Worktree& wt = *s.wt;
  const local::LocalStore& store = *s.store;
  const Uuid& id = info.id;
  const std::string short_id = local::short_id(id);

  // The local record when it holds edits the server lacks, else the server's.
  auto local_record = TROV_TRY(local::get_changeset(store, id));
  local::LocalChangeset record =
      local_record && local_record->dirty ? std::move(*local_record) : local::record_from_info(info);

  // The rebase and the compositions below read objects from the local store, so the missing ones
  // are fetched first.
  TROV_TRY(fetch::fetch_missing(*s.client, store, s.project, fetch::change_object_ids(record.changes)));

  uint64_t base_seq = wt.state.base_seq;
  if (record.base_seq > base_seq)
    return std::unexpected(client::Error::user(
        fmt::format("`{}` is anchored to seq {}, newer than this worktree (seq {})", short_id, record.base_seq, base_seq),
        "run `trov sync` first"));

  ApplyOutcome outcome;
  outcome.id = id;

  // The record was made on an older base and is moved to the worktree's. With the record at seq 40
  // and the worktree at 45, the files are listed as of 45 and the changes rebased onto them; at
  // equal seqs this is all skipped.
  if (record.base_seq < base_seq) {
    // The listing is narrowed to the paths the changeset touches, joined by commas, as the rebase
    // looks up no others.
    std::string view;
    for (const auto& c : record.changes) {
      if (!view.empty()) view += ',';
      view += c.path;
    }
    auto listing = TROV_TRY(s.client->get_tree_listing(fmt::format("/projects/{}/tree?seq={}&view={}",
                                                                   client::encode_component(s.project), base_seq,
                                                                   client::encode_component(view))));
    TROV_TRY(fetch::fetch_listing_objects(*s.client, store, s.project, listing.files));
    FileMap tip;
    std::vector<FileRef> refs;
    for (const auto& f : listing.files) {
      tip[f.path] = f.file;
      refs.push_back(f.file);
    }
    std::vector<Hash> ops;
    for (const auto& c : record.changes) {
      for (const auto& r : c.file_refs()) refs.push_back(r);
      ops.insert(ops.end(), c.ops.begin(), c.ops.end());
    }
    fetch::fetch_needed_objects(s.client.get(), store, s.project, refs, ops);

    EntryLookup lookup = [&tip](const std::string& path) -> CoreResult<std::optional<FileRef>> {
      auto it = tip.find(path);
      // A path missing from the listing is no error: it tells the rebase that the tip has no such
      // file.
      if (it == tip.end()) return std::nullopt;
      return it->second;
    };
    auto rebased = TROV_TRY(changeset::rebase_changes(
        store, record.changes, lookup, MergeLabels{fmt::format("changeset {}", short_id), "base", "tip"}));
    // Changes and base_seq must move together, since the changes now only make sense against the
    // new base. The conflicts are copied to the record before the outcome takes them.
    record.changes = std::move(rebased.changes);
    record.conflicts = rebased.conflicts;
    record.base_seq = base_seq;
    outcome.conflicts = std::move(rebased.conflicts);
  }

  // The record the worktree is to list is saved before any file changes.
  TROV_TRY(local::save_changeset(store, record));
  auto working = TROV_TRY(worktree::scan(wt));
  // Composed before the id joins the applied set: update_files needs the state without the
  // changeset as its starting point.
  auto before = TROV_TRY(worktree::apply_changesets(wt, store));
  // The list of ids and the map of changes describe the same set, so both are updated before
  // composing again.
  wt.state.applied.push_back(id);
  wt.applied[id] = record.changes;
  auto after = TROV_TRY(worktree::apply_changesets(wt, store));
  auto update = TROV_TRY(
      worktree::update_files(wt, store, working, before.files, after.files, fmt::format("changeset {}", short_id)));
  outcome.files_written = update.updated;
  for (auto& c : update.conflicts) outcome.conflicts.push_back(std::move(c));
  for (auto& c : after.conflicts) outcome.conflicts.push_back(std::move(c));

  TROV_TRY(worktree::save(wt));
  outcome.title = record.title;
  return outcome;
}

}  // namespace

client::Result<ApplyOutcome> apply_changeset(const ctx::Ctx& ctx, std::string_view reference) {
  auto s = TROV_TRY(ctx::open_session(ctx));
  TROV_TRY(go_to::require_at_tip(s.wt->state, "apply in-flight changesets"));
  auto ref = TROV_TRY(ctx::resolve_changeset_ref(*s.client, *s.store, s.project, reference));
  const Uuid id = ref.id;
  if (contains(s.wt->state.applied, id))
    return std::unexpected(
        client::Error::user(fmt::format("`{}` is already applied", local::short_id(id)), "see `trov status`"));

  auto info = TROV_TRY(s.client->get_changeset_info(client::changeset_path(s.project, id)));
  if (landed_or_archived(info))
    return std::unexpected(client::Error::user(fmt::format("`{}` is {}", local::short_id(id), info.state),
                                               "only in-flight changesets can be applied"));

  // The in-flight prerequisites not applied yet, nearest first. The chain is
  // walked link by link; one that comes back to a changeset already in it is
  // a cycle, refused before anything changes.
  std::vector<client::ChangesetInfo> chain;
  // walked keeps the order for the error message, seen answers whether an id came up before. Both
  // start with the requested changeset, so a link back to it counts as a cycle.
  std::vector<Uuid> walked{id};
  std::set<Uuid> seen{id};
  for (;;) {
    const client::ChangesetInfo& top = chain.empty() ? info : chain.back();
    // An applied prerequisite ends the walk, and what it builds on in turn is not looked at.
    if (!top.after || contains(s.wt->state.applied, *top.after)) break;
    const Uuid next = *top.after;
    if (seen.contains(next)) return std::unexpected(cycle_error(walked, next));
    auto pre = s.client->get_changeset_info(client::changeset_path(s.project, next));
    // A prerequisite that cannot be read, or is no longer in flight, is passed over.
    if (!pre || landed_or_archived(*pre)) break;
    seen.insert(next);
    walked.push_back(next);
    chain.push_back(std::move(*pre));
  }

  // From the bottom of the chain up; each one applied stays applied should a
  // later one fail.
  std::unique_ptr<ApplyOutcome> below;
  // The chain runs from the nearest prerequisite to the farthest, hence the reverse. If A builds
  // on B and B on C, the chain is B, C and the order of work is C, B, A; A's outcome then holds
  // B's in after, which holds C's.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto outcome = TROV_TRY(apply_one(s, *it));
    outcome.after = std::move(below);
    below = std::make_unique<ApplyOutcome>(std::move(outcome));
  }
  auto outcome = TROV_TRY(apply_one(s, info));
  outcome.after = std::move(below);
  return outcome;
}

client::Result<UnapplyOutcome> unapply_changeset(const ctx::Ctx& ctx, std::string_view reference) {
  // Taken before the worktree is read and held until return, so reading, changing and saving
  // happen under one guard.
  auto guard = ctx::guard_lock(ctx);
  auto wt = TROV_TRY(ctx::require_worktree(ctx));
  auto store = TROV_TRY(worktree::open_store(wt));
  const Uuid target = TROV_TRY(resolve_applied(wt, store, reference));

  auto working = TROV_TRY(worktree::scan(wt));
  auto before = TROV_TRY(worktree::apply_changesets(wt, store));

  // The target, then in passes what builds on something already leaving:
  // each pass reaches one more link of a chain.
  std::vector<Uuid> leaving{target};
  for (;;) {
    std::vector<Uuid> noted;
    for (const auto& id : wt.state.applied) {
      if (contains(leaving, id)) continue;
      auto record = TROV_TRY(local::get_changeset_head(store, id));
      // Without a local record there is no link to follow, so such a changeset stays applied.
      if (!record) continue;
      if (record->after && contains(leaving, *record->after)) noted.push_back(id);
    }
    if (noted.empty()) break;
    leaving.insert(leaving.end(), noted.begin(), noted.end());
  }

  std::erase_if(wt.state.applied, [&](const Uuid& id) { return contains(leaving, id); });
  for (const auto& id : leaving) wt.applied.erase(id);
  // The current changeset must be an applied one, so none is current once it leaves.
  if (wt.state.current && contains(leaving, *wt.state.current)) wt.state.current.reset();

  auto after = TROV_TRY(worktree::apply_changesets(wt, store));
  auto update = TROV_TRY(worktree::update_files(wt, store, working, before.files, after.files, "without changeset"));
  TROV_TRY(worktree::save(wt));

  UnapplyOutcome outcome;
  outcome.id = target;
  // The target is the first entry of leaving and is reported as id, so the copy starts after it.
  outcome.also_unapplied.assign(leaving.begin() + 1, leaving.end());
  outcome.files_written = update.updated;
  outcome.conflicts = std::move(update.conflicts);
  return outcome;
}

// Only wt.state.current changes. The applied set and the working files stay as they are, so
// nothing is scanned or composed.
client::Result<local::LocalChangeset> switch_changeset(const ctx::Ctx& ctx, std::string_view reference) {
  auto guard = ctx::guard_lock(ctx);
  auto wt = TROV_TRY(ctx::require_worktree(ctx));
  TROV_TRY(go_to::require_at_tip(wt.state, "switch changesets"));
  auto store = TROV_TRY(worktree::open_store(wt));
  const Uuid id = TROV_TRY(resolve_applied(wt, store, reference));
  wt.state.current = id;
  TROV_TRY(worktree::save(wt));
  auto record = TROV_TRY(local::get_changeset(store, id));
  if (!record) return std::unexpected(client::Error::other("missing changeset record"));
  return std::move(*record);
}

}  // namespace trov::record
