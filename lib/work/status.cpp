/*
 * Gathers a worktree's state into one WorktreeStatus without asking the server. status() takes the
 * lock, tries a quick path for the unrecorded edits, and otherwise loads, scans and composes the
 * whole worktree. Both paths end in fill_status, which gets the file counts through a callback
 * because each path holds them in a different form. The record heads are read once into a list
 * that runs parallel to the applied ids, and choices_of works from that same list to build the
 * decisions and the commands offered for them.
 */
#include "lib/work/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>

#include "core/expected.h"
#include "core/merge.h"
#include "lib/local/changesets.h"
#include "lib/work/goto.h"
#include "lib/work/record.h"
#include "lib/worktree/expected.h"
#include "lib/worktree/file_map.h"
#include "lib/worktree/scan.h"
#include "lib/worktree/worktree.h"

namespace trov::status {

namespace {

// Whether the working file at the path exists and still has conflict markers.
client::Result<bool> has_markers(const worktree::Worktree& wt, const std::string& path) {
  // A conflicted path that is gone from the working tree counts as free of markers, so deleting
  // the file is one way to resolve it.
  auto content = TROV_TRY(worktree::read_file(wt, path));
  return content && merge::has_conflict_markers(*content);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    // The test is on the text so far, not on the position: {"a", "b"} gives "a, b", but an empty
    // first part would get no separator after it.
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

namespace {

using Records = std::vector<std::optional<local::LocalChangeset>>;

// Every applied record (without its changes, which status does not show),
// in applied order, read once.
client::Result<Records> applied_records(const worktree::Worktree& wt, const local::LocalStore& store) {
  Records records;
  // An id without a record still takes a slot, as nullopt. Callers pair records[i] with
  // wt.state.applied[i], so skipping one here would shift all the later ones.
  for (const Uuid& id : wt.state.applied) records.push_back(TROV_TRY(local::get_changeset_head(store, id)));
  return records;
}

client::Result<std::vector<ConflictedChangeset>> choices_of(const worktree::Worktree& wt, const Records& records) {
  std::vector<ConflictedChangeset> out;
  for (size_t i = 0; i < wt.state.applied.size(); ++i) {
    const Uuid& id = wt.state.applied[i];
    const auto& rec = records[i];
    if (!rec) continue;
    ConflictedChangeset c;
    c.id = id;
    c.title = rec->title;
    // Divergence wins over conflicts: a record with both gets the merge, mine and theirs choices,
    // while its conflict paths are still listed below. The test is for presence, so a stored
    // version of 0 counts as diverged too.
    if (rec->diverged) c.kind = "diverged";
    else if (!rec->conflicts.empty()) c.kind = "markers";
    else continue;
    for (const Conflict& k : rec->conflicts) {
      c.files.push_back(k.path);
      if (TROV_TRY(has_markers(wt, k.path))) c.unresolved.push_back(k.path);
    }
    c.server_version = rec->diverged;

    // Dependents: passes until one adds nothing; each pass sees the set as
    // it was when the pass began.
    std::set<Uuid> in_set;
    // With A applied, B after A and C after B, the search for A adds B in the first pass, C in the
    // second, and stops after a third that adds nothing. Dependents therefore come out nearest
    // first, in applied order within a pass. It must end, since each further pass needs a new id
    // from a finite list.
    while (true) {
      std::set<Uuid> at_start = in_set;
      bool added = false;
      for (size_t j = 0; j < wt.state.applied.size(); ++j) {
        const Uuid& other = wt.state.applied[j];
        // Leaving out the id itself and those already found keeps the list free of duplicates, and
        // ends the search even if the `after` links form a circle.
        if (other == id || in_set.count(other) || !records[j] || !records[j]->after) continue;
        const Uuid& after = *records[j]->after;
        if (after == id || at_start.count(after)) {
          in_set.insert(other);
          c.dependents.push_back(other);
          added = true;
        }
      }
      if (!added) break;
    }

    const std::string short_id = local::short_id(id);
    std::string deps;
    if (!c.dependents.empty()) {
      std::vector<std::string> shorts;
      for (const Uuid& d : c.dependents) shorts.push_back(local::short_id(d));
      deps = fmt::format(" (and {}, which build(s) on it)", join(shorts, ", "));
    }
    // Setting aside and archiving are offered for both kinds; they are built here and appended
    // last, after the choices particular to the kind.
    ResolveOption set_aside{"set_aside", fmt::format("trov unapply {}", short_id),
                            fmt::format("takes `{}`{} out of this worktree, keeping it on the server; `trov apply {}` "
                                        "brings it back",
                                        short_id, deps, short_id)};
    ResolveOption archive{"archive", fmt::format("trov archive {}", short_id),
                          fmt::format("gives up on `{}`: archives it on the server and takes it out of this worktree",
                                      short_id)};
    if (c.kind == "diverged") {
      // The dereference relies on kind being "diverged" only when rec->diverged holds a value.
      uint32_t n = *rec->diverged;
      c.options.push_back({"merge", fmt::format("trov resolve {} --merge", short_id),
                           fmt::format("merges your edits with the server's v{}; conflicting files get markers to fix", n)});
      c.options.push_back({"mine", fmt::format("trov resolve {} --mine", short_id),
                           fmt::format("sends your version as the newest, over the server's v{}", n)});
      c.options.push_back({"theirs", fmt::format("trov resolve {} --theirs", short_id),
                           fmt::format("takes the server's v{} and drops your unsynced edits", n)});
    } else {
      // The current changeset gets the bare `trov record`; any other has to be named with -c.
      bool is_current = wt.state.current && *wt.state.current == id;
      std::string command = is_current ? std::string("trov record") : fmt::format("trov record -c {}", short_id);
      auto ticks = [](const std::vector<std::string>& paths) {
        std::vector<std::string> t;
        for (const std::string& p : paths) t.push_back(fmt::format("`{}`", p));
        return join(t, ", ");
      };
      std::string does =
          c.unresolved.empty()
              ? fmt::format("records the resolved {} into `{}` and sends it to the server", ticks(c.files), short_id)
              : fmt::format("after you edit {} to remove the conflict markers: records the resolution into `{}` and "
                            "sends it to the server",
                            ticks(c.unresolved), short_id);
      c.options.push_back({"resolve", std::move(command), std::move(does)});
    }
    c.options.push_back(std::move(set_aside));
    c.options.push_back(std::move(archive));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

client::Result<std::vector<ConflictedChangeset>> resolve_choices(const worktree::Worktree& wt,
                                                                 const local::LocalStore& store) {
  // The heads are read from the store again here, so a caller that has changed records in memory
  // must save them first, as the sync run does.
  return choices_of(wt, TROV_TRY(applied_records(wt, store)));
}

namespace {

// Everything but the unrecorded edits, from the worktree's state and the
// local records; `files_of` tells how many file changes an applied
// changeset has.
client::Result<void> fill_status(WorktreeStatus& st, const worktree::Worktree& wt, const local::LocalStore& store,
                                 const std::function<uint64_t(const Uuid&)>& files_of) {
  st.project = wt.state.project;
  st.seq = wt.state.base_seq;
  st.current = wt.state.current;
  const Records records = TROV_TRY(applied_records(wt, store));
  for (size_t i = 0; i < wt.state.applied.size(); ++i) {
    const Uuid& id = wt.state.applied[i];
    const auto& rec = records[i];
    AppliedStatus a;
    a.id = id;
    // An applied id without a local record keeps its row in the status, though choices_of offers
    // no decision for it.
    if (!rec) {
      a.title = "?";
      a.state = "?";
      a.sync = "unknown";
    } else {
      a.title = rec->title;
      a.state = rec->state;
      a.version = rec->server_version;
      // The first match wins, in the same order as in choices_of: a record that is dirty and has
      // conflicts shows "needs resolving", not "not synced".
      if (rec->diverged) a.sync = "diverged";
      else if (!rec->conflicts.empty()) a.sync = "needs resolving";
      else if (rec->dirty) a.sync = "not synced";
      else a.sync = "synced";
      // This list spans all applied changesets, so a path in conflict in two of them appears
      // twice.
      for (const Conflict& k : rec->conflicts)
        if (TROV_TRY(has_markers(wt, k.path))) st.conflict_markers.push_back(k.path);
    }
    a.files = files_of(id);
    a.current = wt.state.current && *wt.state.current == id;
    st.applied.push_back(std::move(a));
  }
  st.conflicted = TROV_TRY(choices_of(wt, records));
  if (wt.state.history) {
    HistoryStatus h;
    const auto& hist = *wt.state.history;
    for (const auto& l : hist.landed) {
      // A landed entry is marked out when its id is also in the history's own out list.
      bool out = std::find(hist.out.begin(), hist.out.end(), l.id) != hist.out.end();
      h.landed.push_back({l.id, l.title, l.owner, out});
    }
    h.set_aside = TROV_TRY(go_to::set_aside_changesets(wt, store));
    st.history = std::move(h);
  }
  return {};
}

}  // namespace

client::Result<WorktreeStatus> status(const ctx::Ctx& ctx) {
  // Taken before the state is read and held until return, so that the state read, the scan and the
  // save happen under one lock.
  ctx::LockGuard lock = ctx::guard_lock(ctx);
  auto [root, state] = TROV_TRY(ctx::require_worktree_state(ctx));
  WorktreeStatus st;
  // Most of the time the kept composition and the index tell the unrecorded
  // edits without loading the applied changes; the store is opened
  // meanwhile.
  auto opened = std::async(std::launch::async, [&] { return worktree::open_store_of(ctx.client.data_dir, state); });
  // If this returns early, the future's destructor still waits for the task, which refers to
  // `state`; `opened` is declared after `state` and so is destroyed first.
  if (auto quick = TROV_TRY(worktree::quick_unrecorded(root, state))) {
    // Must come before `state` is moved on the next line, because the opening task reads it by
    // reference until get() returns.
    local::LocalStore store = TROV_TRY(opened.get());
    worktree::Worktree wt = worktree::unloaded(root, ctx.client.data_dir, std::move(state));
    for (worktree::Unrecorded& u : quick->changes) st.unrecorded.push_back({std::move(u.path), std::move(u.kind)});
    // The changes themselves are not loaded on this path, so the counts come from the quick
    // result; an id it does not list has 0 files.
    TROV_TRY(fill_status(st, wt, store, [&](const Uuid& id) -> uint64_t {
      for (const auto& [cs, n] : quick->counts)
        if (cs == id) return n;
      return 0;
    }));
    return st;
  }

  // Reached when the quick path had no answer. `state` has not been moved from in that case, so
  // the opening task could go on using it.
  worktree::Worktree wt = TROV_TRY(worktree::load(root, ctx.client.data_dir));
  local::LocalStore store = TROV_TRY(opened.get());  // the worktree's store, as state names it
  FileMap current = TROV_TRY(worktree::scan(wt));
  FileMap expected = TROV_TRY(record::compose_applied(wt, store, std::nullopt)).files;
  // What the applied changesets compose to is compared with what the scan found; a difference is
  // an edit that none of them has recorded.
  for (const auto& [path, kind] : worktree::diff_file_maps(expected, current)) st.unrecorded.push_back({path, kind});
  // The cached stats only spare the next scan some hashing: on a full or
  // read-only disk they are not saved, and that is no error.
  (void)worktree::save(wt);
  // Keeps this composition so that a later status can take the quick path.
  worktree::keep_expected(wt, expected);
  TROV_TRY(fill_status(st, wt, store, [&](const Uuid& id) -> uint64_t {
    auto it = wt.applied.find(id);
    return it == wt.applied.end() ? 0 : it->second.size();
  }));
  return st;
}

}  // namespace trov::status
