#include "lib/oplog.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>
#include <thread>

#include "core/compress.h"
#include "core/expected.h"
#include "core/object.h"
#include "core/json_record.h"
#include "core/tree_walk.h"
#include "lib/ctx.h"
#include "lib/local/changesets.h"
#include "lib/local/store.h"
#include "lib/local/text_parts.h"
#include "lib/work/reachable.h"
#include "core/quote.h"
#include "lib/worktree/applied_cache.h"
#include "lib/worktree/change_digest.h"
#include "lib/worktree/file_map.h"
#include "lib/worktree/journal.h"
#include "lib/worktree/paths.h"
#include "lib/worktree/scan.h"
#include "lib/worktree/update.h"
#include "lib/worktree/worktree.h"
#include "platform/discard.h"
#include "platform/exit_aside.h"
#include "platform/fs.h"
#include "platform/mapped_file.h"

namespace trov::oplog {

namespace fs = std::filesystem;

namespace {

client::Error io_at(std::error_code ec, std::string_view verb, const fs::path& path) {
  return client::Error::io(ec).context(fmt::format("{} {}", verb, path.string()));
}

template <class T>
client::Result<T> core(CoreResult<T> r) {
  if (!r) return std::unexpected(client::Error(std::move(r).error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// A file stem that reads in full as an unsigned 64-bit decimal number, with
// an optional leading "+".
std::optional<uint64_t> parse_file_id(std::string_view stem) {
  if (!stem.empty() && stem.front() == '+') stem.remove_prefix(1);
  if (stem.empty()) return std::nullopt;
  for (char c : stem)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), v);
  if (ec != std::errc() || p != stem.data() + stem.size()) return std::nullopt;
  return v;
}

bool same_entry(const FileMap& map, const std::string& path, const FileRef& ref) {
  auto it = map.find(path);
  return it != map.end() && it->second.same_content(ref);
}

client::Error nothing_to(bool undo) {
  return undo ? client::Error::user("nothing to undo", "trov records operations that change this worktree")
              : client::Error::user("nothing to redo", "redo reverses `trov undo`");
}

// The applied map of a snapshot: by its stored id, or inline (older entries).
client::Result<worktree::AppliedChanges> snapshot_applied(const Snap& snap, const local::LocalStore& store) {
  if (!snap.applied) return snap.snapshots;
  auto raw = TROV_TRY(local::get_text(store, *snap.applied));
  if (!raw)
    return std::unexpected(client::Error::user(
        fmt::format("applied changesets {} of an undo snapshot are missing", hash::to_hex(*snap.applied)),
        "the local store lost them; `trov undo --list` shows the operations"));
  auto parsed = worktree::read_applied_from_bytes(*raw);
  if (!parsed) return std::unexpected(client::Error(std::move(parsed).error()));
  return std::move(*parsed);
}

// Every path of the base file map and every path an applied change brings.
std::set<std::string> tracked_paths(const worktree::Worktree& wt) {
  std::set<std::string> out;
  for (const auto& [path, ref] : wt.base) out.insert(path);
  for (const auto& [id, changes] : wt.applied)
    for (const auto& c : changes)
      if (c.new_) out.insert(c.path);
  return out;
}

template <class Set>
void add_change_blobs(const std::vector<FileChange>& changes, Set& keep) {
  for (const auto& c : changes) {
    if (c.old) keep.insert(c.old->blob);
    if (c.new_) keep.insert(c.new_->blob);
  }
}

// A restore worked out before anything is written: the change of the
// worktree it makes and the base file map it puts back.
struct RestorePlan {
  const Snap* snap = nullptr;
  worktree::Journal change;
  FileMap base_files;
  worktree::AppliedChanges applied;
};
client::Result<RestorePlan> plan_restore(worktree::Worktree& wt, const local::LocalStore& store, const Snap& snap);
client::Result<std::vector<std::string>> carry_out(worktree::Worktree& wt, const local::LocalStore& store,
                                                   RestorePlan plan, std::vector<std::string> drop);

// Undo and redo: the same move between the two logs. The worktree as it is
// now goes to the other log before any file changes, so that whatever stops
// the restore (a kill, a full disk), the unrecorded edits stay reachable;
// the entry taken leaves its log as the restore completes.
client::Result<OpOutcome> move_entry(const ctx::Ctx& ctx, bool undo) {
  auto lock = ctx::guard_lock(ctx);
  // An undo may put back an applied.json that went missing.
  std::optional<worktree::AllowMissingApplied> lenient;
  if (undo) lenient.emplace();
  worktree::Worktree wt = TROV_TRY(ctx::require_worktree(ctx));
  fs::path from = undo ? ops_dir(wt.root) : redo_dir(wt.root);
  fs::path to = undo ? redo_dir(wt.root) : ops_dir(wt.root);

  auto listed = TROV_TRY(list_ops(from));
  if (listed.empty()) return std::unexpected(nothing_to(undo));
  fs::path taken = listed.back().second;
  Entry entry = TROV_TRY(read_entry(taken));

  local::LocalStore store = TROV_TRY(worktree::open_store(wt));
  RestorePlan plan = TROV_TRY(plan_restore(wt, store, entry.before));
  Snap current = TROV_TRY(take_snapshot(wt, store));
  TROV_TRY(push_op(to, Entry{entry.id, format_now_rfc3339(), entry.command, std::move(current)}));
  std::vector<std::string> notes =
      TROV_TRY(carry_out(wt, store, std::move(plan), {taken.lexically_relative(wt.root).generic_string()}));
  return OpOutcome{entry.id, entry.command, std::move(notes)};
}

}  // namespace

// ---------------------------------------------------------------- the logs

fs::path ops_dir(const fs::path& root) { return root / ".trov" / "ops"; }
fs::path redo_dir(const fs::path& root) { return root / ".trov" / "ops" / "redo"; }

client::Result<std::vector<std::pair<uint64_t, fs::path>>> list_ops(const fs::path& dir) {
  std::vector<std::pair<uint64_t, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;  // missing, or no directory: an empty log
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) continue;
    auto id = parse_file_id(p.stem().native());
    if (!id) continue;
    out.emplace_back(*id, p);
  }
  if (ec) return std::unexpected(io_at(ec, "reading", dir));
  std::sort(out.begin(), out.end());
  return out;
}

client::Result<Entry> read_entry(const fs::path& path) {
  auto bytes = platform::read_file(path.string());
  if (!bytes) return std::unexpected(io_at(bytes.error(), "reading", path));
  auto entry = local_files::read_entry_from_bytes(*bytes);
  if (!entry) return std::unexpected(client::Error(std::move(entry).error()).context(fmt::format("parsing {}", path.string())));
  return std::move(*entry);
}

client::Result<void> write_op(const fs::path& dir, uint64_t file_id, const Entry& entry) {
  if (auto c = platform::create_dirs(dir.string()); !c) return std::unexpected(io_at(c.error(), "creating", dir));
  fs::path path = dir / fmt::format("{:010}.json", file_id);
  if (auto w = platform::write_file_atomic(path.string(), json::to_json(entry), true); !w)
    return std::unexpected(io_at(w.error(), "writing", path));
  return {};
}

client::Result<void> push_op(const fs::path& dir, const Entry& entry) {
  auto listed = TROV_TRY(list_ops(dir));
  uint64_t file_id = std::max<uint64_t>(entry.id, 1);
  if (!listed.empty()) file_id = std::max(listed.back().first + 1, entry.id);
  return write_op(dir, file_id, entry);
}

client::Result<void> keep_objects(const fs::path& root, const local::LocalStore& store, std::set<Hash>& keep) {
  local::Reachable reach = local::new_reachable(store);
  TROV_TRY(keep_objects(root, store, keep, reach));
  keep.insert(reach.ids.begin(), reach.ids.end());
  return {};
}

client::Result<void> keep_objects(const fs::path& root, const local::LocalStore& store, std::set<Hash>& keep,
                                  local::Reachable& reach) {
  std::set<Hash> visited, applied_texts;
  for (const fs::path& dir : {ops_dir(root), redo_dir(root)}) {
    auto listed = TROV_TRY(list_ops(dir));
    for (const auto& [file_id, path] : listed) {
      auto entry = read_entry(path);
      if (!entry) continue;  // a damaged entry does not stop the collection
      const Snap& snap = entry->before;
      TROV_TRY(local::collect_reachable(reach, snap.working, true));
      if (snap.state.base_root) TROV_TRY(local::collect_reachable(reach, *snap.state.base_root, true));
      // Snapshots in a row mostly share their applied text: its changes are
      // read and followed once.
      bool applied_seen = false;
      if (snap.applied) {
        keep.insert(*snap.applied);
        applied_seen = !applied_texts.insert(*snap.applied).second;
        if (!applied_seen)
          for (const Hash& part : TROV_TRY(local::text_part_ids(store, *snap.applied))) keep.insert(part);
      }
      if (!applied_seen) {
        auto applied = snapshot_applied(snap, store);
        for (const auto& [id, changes] : applied ? *applied : worktree::AppliedChanges{}) {
          add_change_blobs(changes, reach.ids);
          TROV_TRY(local::reach_file_changes(reach, changes));
        }
      }
      for (const auto& rec : snap.changesets) {
        add_change_blobs(rec.changes, reach.ids);
        TROV_TRY(local::reach_file_changes(reach, rec.changes));
      }
      for (const Hash& id : snap.records) {
        keep.insert(id);
        if (!visited.insert(id).second) continue;
        for (const Hash& part : TROV_TRY(local::text_part_ids(store, id))) keep.insert(part);
        auto raw = local::get_text(store, id);
        if (!raw) return std::unexpected(std::move(raw).error());
        if (!*raw) continue;
        auto rec = local::read_changeset_from_bytes(**raw);
        if (!rec) continue;
        add_change_blobs(rec->changes, reach.ids);
        TROV_TRY(local::reach_file_changes(reach, rec->changes));
      }
    }
  }
  return {};
}

// ---------------------------------------------------------------- undo points

namespace {

// The texts of the records an undo point stores: those not landed.
std::vector<std::string_view> record_texts(const std::vector<local::ChangesetText>& records) {
  std::vector<std::string_view> texts;
  for (const auto& rec : records)
    if (rec.head.state != "landed") texts.push_back(rec.json);
  return texts;
}

}  // namespace

void store_texts_ahead(const worktree::Worktree& wt, const local::LocalStore& store) {
  auto stored = [&]() -> client::Result<void> {
    auto records = TROV_TRY(local::list_changeset_texts(store));
    std::vector<std::string_view> texts = record_texts(records);
    auto applied = platform::MappedFile::open((worktree::trov_dir(wt.root) / "applied.json").string());
    if (applied) texts.push_back(applied->bytes());
    auto txn = TROV_TRY(local::begin_immediate(store));
    TROV_TRY(local::put_texts(store, texts));
    TROV_TRY(local::commit(std::move(txn)));
    platform::drop_soon(std::move(records));  // long texts
    return {};
  };
  (void)stored();
}

client::Result<Snap> take_snapshot(worktree::Worktree& wt, const local::LocalStore& store,
                                   std::jthread* cache_writer) {
  TROV_TRY(worktree::store_base(wt));
  worktree::ScannedFiles own;
  const worktree::ScannedFiles* offered = worktree::offered_scan(wt.root);
  if (!offered) own = TROV_TRY(worktree::scan_sorted(wt));
  const worktree::ScannedFiles& scanned = offered ? *offered : own;
  Snap snap;
  {
    // The working files start from the tree the last snapshot stored when
    // the store still has it, else from the base: only the files that
    // differ from it are stored. Both maps are in path order: one pass
    // finds what differs and what is gone.
    ChangeMap changes, removals;
    std::vector<std::pair<std::string_view, FileRef>> differ;
    auto compare = [&](const worktree::WorkingCache& from) {
      removals.clear();
      worktree::CacheDifference found = worktree::differ_from_cache(scanned, from);
      for (std::string_view path : found.gone) removals.emplace_hint(removals.end(), std::string(path), std::nullopt);
      differ = std::move(found.differ);
    };
    // The base's files as a cache's (the thread that writes the next cache
    // may outlive the worktree's map).
    auto base_files = [&] {
      return worktree::working_cache_of(*wt.state.base_root, std::make_shared<const FileMap>(wt.base));
    };
    // The last snapshot's working files are read and compared on a thread
    // of their own while the records are read (the store is asked after
    // whether it still has their tree).
    worktree::WorkingCache from;
    bool from_last = false;  // else from the base
    const worktree::Offered& offer = worktree::offered_with_scan(wt.root);
    std::optional<worktree::WorkingCache>* read_ahead = offer.last_cache;
    std::jthread last_job([&] {
      auto last = read_ahead ? std::exchange(*read_ahead, std::nullopt) : worktree::read_working_cache(wt.root);
      from_last = last.has_value();
      from = last ? std::move(*last) : base_files();
      compare(from);
    });
    // Whether applied.json holds the applied map is worked out while the
    // records are read.
    bool on_disk = offer.applied_on_disk;
    std::jthread on_disk_job;
    if (!on_disk)
      on_disk_job = std::jthread([&] { on_disk = wt.applied_on_disk == worktree::applied_digest(wt.applied); });
    auto txn = TROV_TRY(local::begin_immediate(store));
    // Records by their stored JSON, as they are; the applied map by the
    // bytes of applied.json while the file holds what this worktree has
    // applied (stored once: a snapshot after one that stored them only
    // hashes them).
    auto records = TROV_TRY(local::list_changeset_texts(store));
    std::vector<std::string_view> texts = record_texts(records);
    std::optional<std::string> applied_text;
    if (on_disk_job.joinable()) on_disk_job.join();
    if (on_disk && wt.applied_text) {
      texts.push_back(wt.applied_text->bytes());
    } else {
      if (on_disk)
        if (auto file = platform::read_file((worktree::trov_dir(wt.root) / "applied.json").string()))
          applied_text = std::move(*file);
      if (!applied_text) applied_text = worktree::applied_json(wt.applied);
      texts.push_back(*applied_text);
    }
    last_job.join();
    if (from_last && !TROV_TRY(local::has_object(store, from.tree))) {
      from_last = false;
      from = base_files();
      compare(from);
    }
    const Hash start = from.tree;
    {
      std::vector<worktree::WorkingBlob> blobs;
      blobs.reserve(differ.size());
      for (auto& [path, ref] : differ) blobs.push_back({path, &ref});
      TROV_TRY(worktree::ensure_file_blobs(wt, store, blobs));
    }
    for (const auto& [path, stored] : differ) {
      auto f = std::lower_bound(from.files.begin(), from.files.end(), path,
                                [](const auto& e, std::string_view p) { return e.first < p; });
      if (f != from.files.end() && f->first == path && f->second.same_content(stored)) continue;
      changes.emplace(std::string(path), stored);
    }
    // Removals go first, so that a file may stand where a directory was and
    // the other way round.
    snap.working = start;
    if (!removals.empty()) snap.working = TROV_TRY(core(object::update_tree(store, snap.working, removals)));
    if (!changes.empty() || removals.empty())
      snap.working = TROV_TRY(core(object::update_tree(store, snap.working, changes)));
    // The new cache is written on a thread of its own while the texts are
    // stored: the files it starts from without the removals, with the
    // changes put in (all three in path order).
    std::jthread cache_job;
    if (!from_last || snap.working != from.tree)
      cache_job = std::jthread([root = wt.root, tree = snap.working, from = std::move(from),
                                removals = std::move(removals), changes = std::move(changes)] {
        worktree::WorkingCache now{tree, {}, from.paths};
        now.files.reserve(from.files.size() + changes.size());
        auto r = removals.begin();
        auto c = changes.begin();
        auto put_change = [&] {
          if (c->second) now.files.emplace_back(c->first, *c->second);
          ++c;
        };
        for (const auto& [path, ref] : from.files) {
          while (c != changes.end() && c->first < path) put_change();
          if (c != changes.end() && c->first == path) {
            put_change();
            continue;
          }
          while (r != removals.end() && r->first < path) ++r;
          if (r != removals.end() && r->first == path) continue;
          now.files.emplace_back(path, ref);
        }
        while (c != changes.end()) put_change();
        worktree::write_working_cache(root, now);
      });
    std::vector<Hash> ids = TROV_TRY(local::put_texts(store, texts));
    platform::drop_soon(std::move(records));  // long texts
    snap.applied = ids.back();
    ids.pop_back();
    snap.records = std::move(ids);
    TROV_TRY(local::commit(std::move(txn)));
    if (cache_writer) *cache_writer = std::move(cache_job);
  }
  snap.state = wt.state;
  return snap;
}

client::Result<std::optional<PendingUndoPoint>> begin_undo_point(const ctx::Ctx& ctx, std::string command) {
  auto lock = ctx::guard_lock(ctx);
  // The command's own worktree when it offers it (record, after its scan),
  // else the one on disk.
  const worktree::Offered* offer = nullptr;
  if (auto root = worktree::find_root(ctx.dir)) offer = &worktree::offered_with_scan(*root);
  worktree::Worktree* offered = offer ? offer->wt : nullptr;
  std::optional<worktree::Worktree> opened;
  if (!offered) {
    opened = TROV_TRY(ctx::open_worktree(ctx));
    if (!opened) return std::optional<PendingUndoPoint>{};
  }
  worktree::Worktree& wt = offered ? *offered : *opened;
  PendingUndoPoint p;
  p.root = wt.root;
  {
    std::optional<local::LocalStore> opened_store;
    const local::LocalStore* store = offered ? offer->store : nullptr;
    if (!store) store = &opened_store.emplace(TROV_TRY(worktree::open_store(wt)));
    p.before = TROV_TRY(take_snapshot(wt, *store, &p.cache_writer));
  }
  // The stats the scan cached spare the command some hashing (an offered
  // worktree is the command's to save).
  if (!offered) (void)worktree::save(wt);
  fs::path ops = ops_dir(wt.root);
  auto listed = TROV_TRY(list_ops(ops));
  uint64_t id = listed.empty() ? 1 : listed.back().first + 1;
  TROV_TRY(write_op(ops, id, Entry{id, format_now_rfc3339(), std::move(command), p.before}));
  p.entry = ops / fmt::format("{:010}.json", id);
  if (listed.size() >= MAX_ENTRIES) {
    size_t drop = listed.size() - (MAX_ENTRIES - 1);
    for (size_t i = 0; i < drop; ++i) p.prune.push_back(listed[i].second);
  }
  return std::optional<PendingUndoPoint>(std::move(p));
}

client::Result<void> end_undo_point(const ctx::Ctx& ctx, const PendingUndoPoint& p, bool succeeded) {
  std::error_code ec;
  if (!succeeded) {
    auto lock = ctx::guard_lock(ctx);
    auto now = [&]() -> client::Result<bool> {
      worktree::Worktree wt = TROV_TRY(ctx::require_worktree(ctx));
      local::LocalStore store = TROV_TRY(worktree::open_store(wt));
      Snap after = TROV_TRY(take_snapshot(wt, store));
      return after == p.before;
    }();
    // A command that failed before changing anything leaves no undo point
    // (and the redo log as it was).
    if (now && *now) {
      fs::remove(p.entry, ec);
      return {};
    }
  }
  fs::remove_all(redo_dir(p.root), ec);  // a failed clean-up is tried again next time
  for (const auto& old : p.prune) platform::remove_after_exit(old.string());
  return {};
}

client::Result<void> record_undo_point(const ctx::Ctx& ctx, std::string command) {
  auto p = TROV_TRY(begin_undo_point(ctx, std::move(command)));
  if (p) TROV_TRY(end_undo_point(ctx, *p, true));
  return {};
}

// ---------------------------------------------------------------- undo and redo

client::Result<std::vector<local::LocalChangeset>> snapshot_records(const Snap& snap, const local::LocalStore& store) {
  std::vector<local::LocalChangeset> out = snap.changesets;
  for (const Hash& id : snap.records) {
    auto raw = TROV_TRY(local::get_text(store, id));
    if (!raw)
      return std::unexpected(client::Error::user(
          fmt::format("changeset record {} of an undo snapshot is missing", hash::to_hex(id)),
          "the local store lost it; `trov undo --list` shows the operations"));
    auto rec = local::read_changeset_from_bytes(*raw);
    if (!rec) return std::unexpected(client::Error(std::move(rec).error()));
    out.push_back(std::move(*rec));
  }
  return out;
}

namespace {

client::Result<RestorePlan> plan_restore(worktree::Worktree& wt, const local::LocalStore& store, const Snap& snap) {
  // Everything the restore reads comes first, so that a snapshot whose
  // objects or records are gone fails before anything is written.
  FileMap current = TROV_TRY(worktree::scan(wt));
  std::set<std::string> tracked = tracked_paths(wt);
  FileMap target = TROV_TRY(core(object::list_files(store, snap.working, {})));
  Hash base_id = snap.state.base_root ? *snap.state.base_root : snap.state.base_tree;
  RestorePlan plan;
  plan.snap = &snap;
  plan.base_files = TROV_TRY(core(object::list_files(store, base_id, {})));
  plan.applied = TROV_TRY(snapshot_applied(snap, store));
  TROV_TRY(snapshot_records(snap, store));
  plan.change.put_back_records = true;
  plan.change.records = snap.records;

  // Working files: tracked files the snapshot lacks are removed (first, so
  // that a file and a directory can trade places), then what differs is
  // written. Untracked files hold unrecorded work and stay.
  for (const auto& [path, ref] : current) {
    if (target.contains(path) || !tracked.contains(path)) continue;
    plan.change.steps.push_back(worktree::FileStep{path, ref, std::nullopt});
  }
  std::vector<Hash> wanted;
  for (const auto& [path, ref] : target)
    if (!same_entry(current, path, ref)) wanted.push_back(ref.blob);
  const auto lacking = TROV_TRY(local::missing_objects(store, wanted));
  const std::set<Hash> absent(lacking.begin(), lacking.end());
  for (const auto& [path, ref] : target) {
    if (same_entry(current, path, ref)) continue;
    TROV_TRY(worktree::checked_components(path));
    if (absent.contains(ref.blob))
      return std::unexpected(client::Error(CoreError::missing("blob", ref.blob)).context(fmt::format("restoring {}", trov::quoted(path))));
    std::optional<FileRef> now;
    if (auto it = current.find(path); it != current.end()) now = it->second;
    plan.change.steps.push_back(worktree::FileStep{path, now, ref});
  }
  return plan;
}

client::Result<std::vector<std::string>> carry_out(worktree::Worktree& wt, const local::LocalStore& store,
                                                   RestorePlan plan, std::vector<std::string> drop) {
  const Snap& snap = *plan.snap;
  for (const auto& rec : snap.changesets)  // held inline by older clients
    plan.change.records.push_back(TROV_TRY(core(store.put(ObjectKind::Blob, local::changeset_json(rec)))));
  plan.change.drop = std::move(drop);
  // The state after, then the change; base and state are saved last.
  wt.state = snap.state;
  wt.state.encoding = worktree::CURRENT_ENCODING;
  worktree::set_base_map(wt, std::move(plan.base_files), snap.state.base_root);
  wt.applied = std::move(plan.applied);
  std::vector<std::string> notes = TROV_TRY(worktree::begin_change(wt, store, std::move(plan.change)));
  TROV_TRY(worktree::save(wt));
  return notes;
}

}  // namespace

client::Result<std::vector<std::string>> restore(const ctx::Ctx& ctx, const Snap& snap) {
  auto lock = ctx::guard_lock(ctx);
  worktree::Worktree wt = TROV_TRY(ctx::require_worktree(ctx));
  local::LocalStore store = TROV_TRY(worktree::open_store(wt));
  RestorePlan plan = TROV_TRY(plan_restore(wt, store, snap));
  return carry_out(wt, store, std::move(plan), {});
}

client::Result<OpOutcome> undo(const ctx::Ctx& ctx) { return move_entry(ctx, true); }
client::Result<OpOutcome> redo(const ctx::Ctx& ctx) { return move_entry(ctx, false); }

client::Result<OpListing> list(const ctx::Ctx& ctx) {
  auto lock = ctx::guard_lock(ctx);
  worktree::Worktree opened = TROV_TRY(ctx::require_worktree(ctx));
  fs::path root = opened.root;
  OpListing out;
  auto listed = TROV_TRY(list_ops(ops_dir(root)));
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    auto e = read_entry(it->second);
    if (!e) {
      out.damaged.push_back(e.error().display());
      continue;
    }
    out.entries.push_back(OpSummary{e->id, std::move(e->at), std::move(e->command)});
  }
  auto redo_listed = TROV_TRY(list_ops(redo_dir(root)));
  if (!redo_listed.empty()) {
    auto e = read_entry(redo_listed.back().second);
    if (e) out.redo = std::move(e->command);
    else out.damaged.push_back(e.error().display());
  }
  return out;
}

}  // namespace trov::oplog
