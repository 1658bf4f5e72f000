#include "lib/oplog.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>

#include "core/expected.h"
#include "core/json_record.h"
#include "core/tree_walk.h"
#include "lib/ctx.h"
#include "lib/local/changesets.h"
#include "lib/local/store.h"
#include "lib/work/reachable.h"
#include "core/quote.h"
#include "lib/worktree/file_map.h"
#include "lib/worktree/paths.h"
#include "lib/worktree/scan.h"
#include "lib/worktree/update.h"
#include "lib/worktree/worktree.h"
#include "platform/fs.h"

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

// Every path of the base file map and every path an applied change brings.
std::set<std::string> tracked_paths(const worktree::Worktree& wt) {
  std::set<std::string> out;
  for (const auto& [path, ref] : wt.base) out.insert(path);
  for (const auto& [id, changes] : wt.applied)
    for (const auto& c : changes)
      if (c.new_) out.insert(c.path);
  return out;
}

void add_change_blobs(const std::vector<FileChange>& changes, std::set<Hash>& keep) {
  for (const auto& c : changes) {
    if (c.old) keep.insert(c.old->blob);
    if (c.new_) keep.insert(c.new_->blob);
  }
}

// Undo and redo: the same move between the two logs.
client::Result<OpOutcome> move_entry(const ctx::Ctx& ctx, bool undo) {
  auto lock = ctx::guard_lock(ctx);
  auto wt = std::make_unique<worktree::Worktree>(TROV_TRY(ctx::require_worktree(ctx)));
  fs::path from = undo ? ops_dir(wt->root) : redo_dir(wt->root);
  fs::path to = undo ? redo_dir(wt->root) : ops_dir(wt->root);

  auto listed = TROV_TRY(list_ops(from));
  if (listed.empty()) return std::unexpected(nothing_to(undo));
  fs::path taken = listed.back().second;
  Entry entry = TROV_TRY(read_entry(taken));

  auto now = [&]() -> client::Result<Snap> {
    local::LocalStore store = TROV_TRY(worktree::open_store(*wt));
    return take_snapshot(*wt, store);
  };
  Snap current = TROV_TRY(now());
  wt.reset();
  std::vector<std::string> notes = TROV_TRY(restore(ctx, entry.before));

  Entry moved{entry.id, format_now_rfc3339(), entry.command, std::move(current)};
  TROV_TRY(push_op(to, moved));
  std::error_code ec;
  if (!fs::remove(taken, ec) && ec) return std::unexpected(io_at(ec, "removing", taken));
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
  if (auto w = platform::write_file_atomic(path.string(), json::to_json(entry)); !w)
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
  std::set<Hash> visited;
  local::Reachable reach = local::new_reachable(store);
  for (const fs::path& dir : {ops_dir(root), redo_dir(root)}) {
    auto listed = TROV_TRY(list_ops(dir));
    for (const auto& [file_id, path] : listed) {
      auto entry = read_entry(path);
      if (!entry) continue;  // a damaged entry does not stop the collection
      const Snap& snap = entry->before;
      TROV_TRY(local::collect_reachable(reach, snap.working, true));
      if (snap.state.base_root) TROV_TRY(local::collect_reachable(reach, *snap.state.base_root, true));
      for (const auto& [id, changes] : snap.snapshots) {
        add_change_blobs(changes, keep);
        TROV_TRY(local::reach_file_changes(reach, changes));
      }
      for (const auto& rec : snap.changesets) {
        add_change_blobs(rec.changes, keep);
        TROV_TRY(local::reach_file_changes(reach, rec.changes));
      }
      for (const Hash& id : snap.records) {
        keep.insert(id);
        if (!visited.insert(id).second) continue;
        auto raw = core(store.get_raw(id));
        if (!raw) return std::unexpected(std::move(raw).error());
        if (!*raw) continue;
        auto rec = local::read_changeset_from_bytes(**raw);
        if (!rec) continue;
        add_change_blobs(rec->changes, keep);
        TROV_TRY(local::reach_file_changes(reach, rec->changes));
      }
    }
  }
  keep.insert(reach.ids.begin(), reach.ids.end());
  return {};
}

// ---------------------------------------------------------------- undo points

client::Result<Snap> take_snapshot(worktree::Worktree& wt, const local::LocalStore& store) {
  if (!wt.state.base_root) TROV_TRY(worktree::save(wt));
  FileMap scanned = TROV_TRY(worktree::scan(wt));
  Snap snap;
  {
    auto txn = TROV_TRY(local::begin_immediate(store));
    ChangeMap changes, removals;
    for (const auto& [path, ref] : scanned) {
      if (same_entry(wt.base, path, ref)) continue;
      FileRef stored = TROV_TRY(worktree::ensure_file_blob(wt, store, path, ref));
      if (same_entry(wt.base, path, stored)) continue;
      changes.emplace(path, stored);
    }
    for (const auto& [path, ref] : wt.base)
      if (!scanned.contains(path)) removals.emplace(path, std::nullopt);
    // Removals go first, so that a file may stand where a directory was and
    // the other way round.
    snap.working = *wt.state.base_root;
    if (!removals.empty()) snap.working = TROV_TRY(core(object::update_tree(store, snap.working, removals)));
    if (!changes.empty() || removals.empty())
      snap.working = TROV_TRY(core(object::update_tree(store, snap.working, changes)));
    auto records = TROV_TRY(local::list_changesets(store));
    for (const auto& rec : records) {
      if (rec.state == "landed") continue;
      snap.records.push_back(TROV_TRY(core(store.put(ObjectKind::Blob, local::changeset_json(rec)))));
    }
    TROV_TRY(local::commit(std::move(txn)));
  }
  TROV_TRY(worktree::save(wt));
  snap.state = wt.state;
  snap.snapshots = wt.applied;
  return snap;
}

client::Result<void> record_undo_point(const ctx::Ctx& ctx, std::string command) {
  auto lock = ctx::guard_lock(ctx);
  auto opened = TROV_TRY(ctx::open_worktree(ctx));
  if (!opened) return {};
  worktree::Worktree& wt = *opened;
  Snap snap;
  {
    local::LocalStore store = TROV_TRY(worktree::open_store(wt));
    snap = TROV_TRY(take_snapshot(wt, store));
  }
  fs::path ops = ops_dir(wt.root);
  auto listed = TROV_TRY(list_ops(ops));
  uint64_t id = listed.empty() ? 1 : listed.back().first + 1;
  TROV_TRY(write_op(ops, id, Entry{id, format_now_rfc3339(), std::move(command), std::move(snap)}));
  std::error_code ec;
  fs::remove_all(redo_dir(wt.root), ec);  // a failed clean-up is tried again next time
  if (listed.size() >= MAX_ENTRIES) {
    size_t drop = listed.size() - (MAX_ENTRIES - 1);
    for (size_t i = 0; i < drop; ++i) fs::remove(listed[i].second, ec);
  }
  return {};
}

// ---------------------------------------------------------------- undo and redo

client::Result<std::vector<local::LocalChangeset>> snapshot_records(const Snap& snap, const local::LocalStore& store) {
  std::vector<local::LocalChangeset> out = snap.changesets;
  for (const Hash& id : snap.records) {
    auto raw = TROV_TRY(core(store.get_raw(id)));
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

client::Result<std::vector<std::string>> restore(const ctx::Ctx& ctx, const Snap& snap) {
  auto lock = ctx::guard_lock(ctx);
  worktree::Worktree wt = TROV_TRY(ctx::require_worktree(ctx));
  local::LocalStore store = TROV_TRY(worktree::open_store(wt));
  std::vector<std::string> notes;

  // Everything the restore reads comes first, so that a snapshot whose
  // objects or records are gone fails before any file is touched.
  FileMap current = TROV_TRY(worktree::scan(wt));
  std::set<std::string> tracked = tracked_paths(wt);
  FileMap target = TROV_TRY(core(object::list_files(store, snap.working, {})));
  Hash base_id = snap.state.base_root ? *snap.state.base_root : snap.state.base_tree;
  FileMap base_files = TROV_TRY(core(object::list_files(store, base_id, {})));
  std::vector<local::LocalChangeset> records = TROV_TRY(snapshot_records(snap, store));
  std::vector<std::pair<std::string, const FileRef*>> writes;
  for (const auto& [path, ref] : target) {
    if (same_entry(current, path, ref)) continue;
    TROV_TRY(worktree::checked_components(path));
    if (!TROV_TRY(local::has_object(store, ref.blob)))
      return std::unexpected(client::Error(CoreError::missing("blob", ref.blob)).context(fmt::format("restoring {}", trov::quoted(path))));
    writes.emplace_back(path, &ref);
  }

  // Working files: tracked files the snapshot lacks are removed (first, so
  // that a file and a directory can trade places), then what differs is
  // written. Untracked files hold unrecorded work and stay.
  for (const auto& [path, ref] : current) {
    if (target.contains(path) || !tracked.contains(path)) continue;
    TROV_TRY(worktree::apply_path(wt, store, path, std::nullopt));
  }
  for (const auto& [path, ref] : writes) TROV_TRY(worktree::apply_path(wt, store, path, *ref));

  // Records.
  std::set<Uuid> ids;
  for (const auto& r : records) ids.insert(r.id);
  for (const auto& r : records) {
    auto stored = TROV_TRY(local::get_changeset(store, r.id));
    if (!stored) {
      TROV_TRY(local::save_changeset(store, r));
      continue;
    }
    local::LocalChangeset a = *stored, b = r;
    a.updated_at.clear();
    b.updated_at.clear();
    if (a == b) continue;
    std::string sid = local::short_id(r.id);
    if (stored->state == "archived" && r.state != "archived") {
      notes.push_back(fmt::format("`{}` was archived on the server; start a new changeset to bring it back", sid));
      continue;
    }
    if (stored->state == "landed") {
      notes.push_back(fmt::format("`{}` has landed since; that cannot be undone (land a revert instead)", sid));
      continue;
    }
    local::LocalChangeset saved = r;
    if (stored->server_version && (!r.server_version || *r.server_version < *stored->server_version)) {
      saved.server_version = stored->server_version;
      saved.diverged.reset();
      saved.dirty = true;
    }
    TROV_TRY(local::save_changeset(store, saved));
  }
  auto now = TROV_TRY(local::list_changesets(store));
  for (const auto& c : now) {
    if (c.state == "landed" || ids.contains(c.id)) continue;
    if (c.server_version) {
      std::string sid = local::short_id(c.id);
      notes.push_back(fmt::format("`{}` {} already reached the server; `trov archive {}` to drop it", sid, c.title, sid));
      continue;
    }
    TROV_TRY(local::delete_changeset(store, c.id));
  }

  // Base and state, last.
  wt.state = snap.state;
  wt.state.encoding = worktree::CURRENT_ENCODING;
  worktree::set_base_map(wt, std::move(base_files), snap.state.base_root);
  wt.applied = snap.snapshots;
  TROV_TRY(worktree::save(wt));
  return notes;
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
    Entry e = TROV_TRY(read_entry(it->second));
    out.entries.push_back(OpSummary{e.id, std::move(e.at), std::move(e.command)});
  }
  auto redo_listed = TROV_TRY(list_ops(redo_dir(root)));
  if (!redo_listed.empty()) out.redo = TROV_TRY(read_entry(redo_listed.back().second)).command;
  return out;
}

}  // namespace trov::oplog
