#include "lib/work/sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "core/against.h"
#include "core/changeset.h"
#include "core/expected.h"
#include "core/graph_store.h"
#include "lib/http_client.h"
#include "lib/local/changesets.h"
#include "lib/local/gc.h"
#include "lib/local/store.h"
#include "lib/oplog.h"
#include "lib/work/fetch.h"
#include "lib/work/goto.h"
#include "lib/work/reachable.h"
#include "lib/work/status.h"
#include "lib/worktree/compose.h"
#include "lib/worktree/file_map.h"
#include "lib/worktree/scan.h"
#include "lib/worktree/update.h"
#include "lib/worktree/worktree.h"

namespace trov::sync {

namespace fs = std::filesystem;

bool is_pending(const local::LocalChangeset& r) {
  return r.dirty && !r.diverged && r.state != "archived" && r.state != "landed";
}

client::Result<bool> note_diverged(const local::LocalStore& store, local::LocalChangeset& record,
                                   const client::Error& push_error) {
  if (error::code(push_error) != "diverged") return false;
  uint32_t server_version = 0;
  if (const client::UserError* u = error::user_error(push_error); u && u->detail)
    if (const json::Value* sv = u->detail->find("server_version"))
      if (auto n = sv->as_u64(); n && *n <= UINT32_MAX) server_version = static_cast<uint32_t>(*n);
  record.diverged = server_version;
  TROV_TRY(local::save_changeset(store, record));
  return true;
}

// ---------------------------------------------------------------- pushing

namespace {

// The ids met so far, of at most `most` ids: open addressing, at most half
// full, over all the bytes of each id (ids that differ only at the end
// spread too). A version of a whole tree names some hundred thousand. Each
// is kept as its place in the list the caller puts them in (a table of
// small numbers rather than of ids).
class SeenIds {
 public:
  SeenIds(size_t most, const std::vector<client::ObjectRef>& met)
      : slots_(std::bit_ceil(std::max<size_t>(16, 2 * most)), 0), met_(met) {}

  // Whether the id is new; the caller then puts it at the end of the list.
  bool insert(const Hash& id) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = spread(id) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        slots_[i] = static_cast<uint32_t>(met_.size() + 1);
        return true;
      }
      if (met_[slots_[i] - 1].id == id) return false;
    }
  }

 private:
  static size_t spread(const Hash& id) {
    uint64_t v = 0;
    for (size_t at = 0; at < id.bytes.size(); at += 8) {
      uint64_t w;
      std::memcpy(&w, id.bytes.data() + at, 8);
      v = (v ^ w) * 0x9E3779B97F4A7C15ULL;
      v ^= v >> 29;
    }
    return static_cast<size_t>(v);
  }

  std::vector<uint32_t> slots_;  // 1 + the place in met_; 0 for none
  const std::vector<client::ObjectRef>& met_;
};

}  // namespace

PushObjects push_objects(const std::vector<FileChange>& changes, const std::vector<FileChange>& held) {
  PushObjects out;
  size_t named = 0;
  for (const FileChange& c : changes) named += (c.new_ ? 1 : 0) + c.ops.size();
  out.objects.reserve(named);
  SeenIds seen(named, out.objects);
  auto h = held.begin();
  for (const FileChange& c : changes) {
    if (c.new_ && seen.insert(c.new_->blob)) {
      out.objects.push_back({ObjectKind::Blob, c.new_->blob});
      while (h != held.end() && h->path < c.path) ++h;
      const bool stored = h != held.end() && h->path == c.path && h->new_ && h->new_->blob == c.new_->blob;
      if (!stored) out.to_check.push_back(c.new_->blob);
    }
    for (const Hash& op : c.ops)
      if (seen.insert(op)) out.objects.push_back({ObjectKind::Change, op});
  }
  return out;
}

client::Result<void> push_version(client::Client& client, const local::LocalStore& store, std::string_view project,
                                  local::LocalChangeset& record, bool force) {
  return push_version(client, store, project, record, force, push_objects(record.changes));
}

client::Result<void> push_version(client::Client& client, const local::LocalStore& store, std::string_view project,
                                  local::LocalChangeset& record, bool force, PushObjects collected) {
  // Objects first: the new blobs and the change objects the ops name. Graphs
  // and the old sides the server has or rebuilds. Only ids are collected;
  // the bytes are read from the store as their batch is sent, so a version
  // of a whole large tree is never held in memory at once.
  const std::vector<client::ObjectRef>& objects = collected.objects;
  // A blob the store lacks ends the push before anything is asked: the
  // first of them in the order of the changes is the one named.
  if (auto lacking = TROV_TRY(local::missing_objects(store, collected.to_check)); !lacking.empty())
    return std::unexpected(client::Error(CoreError::missing("blob", lacking.front())));
  auto read = [&](size_t i) -> client::Result<std::optional<Bytes>> {
    const client::ObjectRef& o = objects[i];
    if (o.kind == ObjectKind::Blob) {
      auto raw = store.get_raw(o.id);
      if (!raw) return std::unexpected(client::Error(std::move(raw).error()));
      if (!*raw) return std::unexpected(client::Error(CoreError::missing("blob", o.id)));
      return std::move(*raw);
    }
    // The change's own bytes (a genesis change expanded), which hash to its id.
    auto bytes = graph::get_change_object(store, o.id);
    if (!bytes) {
      const CoreError& e = bytes.error();
      // Not held here: the server builds the version without it.
      if (e.kind() == CoreError::Kind::MissingDeps ||
          (e.kind() == CoreError::Kind::Missing && std::string_view(e.what()) == "graph object"))
        return std::optional<Bytes>();
      return std::unexpected(client::Error(std::move(bytes).error()));
    }
    return std::move(*bytes);
  };
  TROV_TRY(client::upload_missing_objects(client, project, objects, read));

  // The changes go into the body and come back after the request, rather
  // than being copied: a changeset of a whole tree holds many.
  client::SubmitChangeset body;
  body.parent_version = record.server_version;
  body.base_seq = record.base_seq;
  body.title = record.title;
  body.description = record.description;
  body.topic = record.topic;
  body.namespace_ = record.namespace_;
  body.changes = std::move(record.changes);
  body.force = force;
  body.after = record.after;
  body.draft = record.draft;  // none: the server keeps the flag it has
  body.note = record.note;
  auto answer = client.push_version(project, record.id, body);
  record.changes = std::move(body.changes);
  auto info = TROV_TRY(std::move(answer));

  // Only an accepted version changes the record (its changes move to the
  // new one, and back when that cannot be saved).
  local::LocalChangeset next;
  {
    std::vector<FileChange> changes = std::exchange(record.changes, {});
    next = record;
    next.changes = std::move(changes);
  }
  next.server_version = info.version;
  next.dirty = false;
  next.draft.reset();
  next.note.clear();
  next.diverged.reset();
  if (!info.state.empty()) next.state = info.state;
  if (!info.owner.empty()) next.owner = info.owner;
  if (next.namespace_ && !info.namespace_.empty()) next.namespace_ = info.namespace_;
  if (info.topic_id) next.topic = info.topic_id->to_string();
  else next.topic.reset();
  if (auto saved = local::save_changeset(store, next); !saved) {
    record.changes = std::move(next.changes);
    return saved;
  }
  record = std::move(next);
  return {};
}

client::Result<void> push_pending(client::Client& client, const local::LocalStore& store, std::string_view project,
                                  const std::optional<std::vector<Uuid>>& only, api::SyncReport& report) {
  // The pending records, read whole before anything is pushed; the others
  // only by their heads.
  std::vector<local::LocalChangeset> pending;
  for (const auto& head : TROV_TRY(local::list_changeset_heads(store))) {
    if (!is_pending(head)) continue;
    if (auto rec = TROV_TRY(local::get_changeset(store, head.id))) pending.push_back(std::move(*rec));
  }
  for (auto& rec : pending) {
    const std::string sid = local::short_id(rec.id);
    if (only) {
      if (std::find(only->begin(), only->end(), rec.id) == only->end()) continue;
      if (!rec.conflicts.empty()) {
        report.notes.push_back(
            fmt::format("`{}` has unresolved conflicts; fix the markers and run `trov record -c {}`", sid, sid));
        continue;
      }
    } else if (!rec.conflicts.empty()) {
      continue;
    }
    auto pushed = push_version(client, store, project, rec, false);
    if (pushed) {
      report.pushed.push_back({rec.id, rec.title, rec.server_version.value_or(0), rec.state});
      continue;
    }
    const std::string code = error::code(pushed.error());
    if (code == "offline") return pushed;
    if (code == "landed") {
      rec.state = "landed";
      rec.dirty = false;
      TROV_TRY(local::save_changeset(store, rec));
      report.notes.push_back(fmt::format(
          "`{}` landed before your latest edits were sent; start a new changeset for them with `trov new`", sid));
    } else if (TROV_TRY(note_diverged(store, rec, pushed.error()))) {
      report.diverged.push_back(rec.id);
    } else {
      report.notes.push_back(fmt::format("could not push `{}`: {}", sid, pushed.error().display()));
    }
  }
  return {};
}

// ---------------------------------------------------------------- the stack below a changeset

std::map<std::string, std::optional<FileRef>> stack_overlay(const std::vector<local::LocalChangeset>& records,
                                                            size_t at, const std::optional<Uuid>& after,
                                                            const std::vector<Uuid>& landed) {
  std::vector<const local::LocalChangeset*> chain;
  std::optional<Uuid> next = after;
  while (next && chain.size() <= 64) {
    const local::LocalChangeset* found = nullptr;
    for (size_t i = 0; i < at && i < records.size(); ++i)
      if (records[i].id == *next) {
        found = &records[i];
        break;
      }
    if (!found || found->state == "landed" || std::find(landed.begin(), landed.end(), *next) != landed.end()) break;
    chain.push_back(found);
    next = found->after;
  }
  std::map<std::string, std::optional<FileRef>> overlay;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    for (const FileChange& c : (*it)->changes) overlay[c.path] = c.new_;
  return overlay;
}

// ---------------------------------------------------------------- the run

namespace {

// The offline error of a sync that had nothing to send: it says so, so
// that nobody takes it for lost work.
client::Error nothing_pending(const client::Error& offline) {
  client::UserError u = *error::user_error(offline);
  u.message = fmt::format("nothing was pending to send, and the server could not be reached ({})", u.message);
  u.hint = "local work is kept; run `trov sync` again when the server is back";
  return client::Error(std::move(u));
}

// The in-flight changesets as the fit needs them.
struct Visible {
  FitSummary summary;
  std::string state;
};

client::Result<std::vector<Visible>> read_visible(client::Client& client, std::string_view project) {
  auto response = TROV_TRY(client.get(fmt::format("/projects/{}/changesets?fields=conflicts_with,after,state,draft",
                                                  client::encode_component(project))));
  const json::Array* items = response.body.as_array();
  if (!items) return std::unexpected(client::Error::http("reading the changesets in flight: expected an array"));
  std::vector<Visible> out;
  for (const json::Value& item : *items) {
    Visible v;
    const json::Value* id = item.find("id");
    auto parsed = id && id->as_string() ? Uuid::parse(*id->as_string())
                                        : std::expected<Uuid, std::string>(std::unexpected(std::string()));
    if (!parsed) return std::unexpected(client::Error::http("reading the changesets in flight: an entry has no id"));
    v.summary.id = *parsed;
    if (const json::Value* w = item.find("conflicts_with"); w && w->as_array())
      for (const json::Value& x : *w->as_array())
        if (x.as_string())
          if (auto u = Uuid::parse(*x.as_string())) v.summary.conflicts_with.push_back(*u);
    if (const json::Value* a = item.find("after"); a && a->as_string())
      if (auto u = Uuid::parse(*a->as_string())) v.summary.after = *u;
    if (const json::Value* s = item.find("state"); s && s->as_string()) v.state = *s->as_string();
    v.summary.conflicted = v.state == "conflicted";
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

client::Result<api::SyncReport> run(client::Client& client, const local::LocalStore& store, worktree::Worktree& wt) {
  const std::string project = wt.state.project;
  api::SyncReport report;
  report.from_seq = report.to_seq = wt.state.base_seq;

  // 1. What was recorded while away goes first.
  bool had_pending = false;
  for (const auto& rec : TROV_TRY(local::list_changeset_heads(store)))
    if (is_pending(rec) && rec.conflicts.empty()) had_pending = true;
  if (auto pushed = push_pending(client, store, project, std::nullopt, report); !pushed) {
    if (!error::is_offline(pushed.error())) return std::unexpected(std::move(pushed).error());
    report.offline = true;
    report.notes.push_back(error::user_error(pushed.error())->message);
    return report;
  }

  // 2. The tip.
  auto tip_answer = client.tip(project);
  if (!tip_answer) {
    if (error::is_offline(tip_answer.error()) && !had_pending)
      return std::unexpected(nothing_pending(tip_answer.error()));
    return std::unexpected(std::move(tip_answer).error());
  }
  const client::Tip tip = std::move(*tip_answer);
  report.to_seq = tip.seq;

  // 3. Back from a goto: the changesets from before it.
  std::vector<Uuid> applied = wt.state.applied;
  std::optional<Uuid> current = wt.state.current;
  bool full_listing = false;
  if (wt.state.history) {
    applied = wt.state.history->applied;
    current = wt.state.history->current;
    report.returned_from = wt.state.base_seq;
    full_listing = !wt.state.history->out.empty();
  }

  // 4. What the server decided about the applied changesets.
  std::vector<client::ChangesetInfo> infos;
  if (!applied.empty()) infos = TROV_TRY(fetch::fetch_changesets(client, project, applied));
  std::vector<local::LocalChangeset> kept;
  for (const Uuid& id : applied) {
    auto info = std::find_if(infos.begin(), infos.end(), [&](const auto& i) { return i.id == id; });
    // A record that takes the server's version whole is read without its
    // changes (a large changeset's are many); any other is read whole.
    auto rec = TROV_TRY(local::get_changeset_head(store, id));
    const bool takes_server_version = info != infos.end() && info->state != "landed" && info->state != "archived" &&
                                      rec && !rec->diverged && !rec->dirty;
    if (rec && !takes_server_version) rec = TROV_TRY(local::get_changeset(store, id));
    const std::string sid = local::short_id(id);
    if (info == infos.end()) {
      // One the server never had (its push failed or waits) stays, with its
      // files: dropping it would take local work out of the worktree.
      if (rec && !rec->server_version) {
        kept.push_back(std::move(*rec));
        continue;
      }
      report.notes.push_back(fmt::format("changeset `{}` is no longer visible; dropped it from this worktree", sid));
      continue;
    }
    if (info->state == "landed" || info->state == "archived") {
      if (info->state == "landed") report.landed.push_back(id);
      else report.notes.push_back(fmt::format("`{}` was archived; removed it from this worktree", sid));
      if (rec) {
        rec->state = info->state;
        rec->dirty = false;
        TROV_TRY(local::save_changeset(store, *rec));
      }
      continue;
    }
    if (!rec || takes_server_version) {
      kept.push_back(local::record_from_info(*info));
    } else if (rec->dirty && !rec->diverged && rec->server_version && *rec->server_version < info->version) {
      rec->diverged = info->version;
      report.diverged.push_back(id);
      kept.push_back(std::move(*rec));
    } else {
      kept.push_back(std::move(*rec));
    }
  }

  // 5. The blobs of their changes.
  {
    std::vector<Hash> blobs;
    for (const auto& rec : kept)
      for (const FileChange& c : rec.changes)
        for (const FileRef& r : c.file_refs()) blobs.push_back(r.blob);
    TROV_TRY(fetch::fetch_missing(client, store, project, blobs));
  }

  // 6. Each onto the tip (and what it is stacked on).
  for (size_t i = 0; i < kept.size(); ++i) {
    local::LocalChangeset& rec = kept[i];
    auto overlay = stack_overlay(kept, i, rec.after, report.landed);
    if ((rec.base_seq == tip.seq && overlay.empty()) || rec.changes.empty()) continue;
    std::vector<std::string> paths;
    for (const FileChange& c : rec.changes) paths.push_back(c.path);
    auto listing = TROV_TRY(client.get_tree_listing(
        fmt::format("/projects/{}/tree?seq={}&view={}", client::encode_component(project), tip.seq, go_to::view_param(paths))));
    TROV_TRY(fetch::fetch_listing_objects(client, store, project, listing.files));
    std::map<std::string, FileRef> at_tip;
    for (const auto& f : listing.files) at_tip[f.path] = f.file;
    std::vector<FileRef> refs;
    for (const auto& [p, r] : at_tip) refs.push_back(r);
    for (const auto& [p, r] : overlay)
      if (r) refs.push_back(*r);
    std::vector<Hash> ops;
    for (const FileChange& c : rec.changes) ops.insert(ops.end(), c.ops.begin(), c.ops.end());
    fetch::fetch_needed_objects(&client, store, project, refs, ops);
    EntryLookup lookup = [&](const std::string& path) -> CoreResult<std::optional<FileRef>> {
      if (auto o = overlay.find(path); o != overlay.end()) return o->second;
      if (auto t = at_tip.find(path); t != at_tip.end()) return std::optional<FileRef>(t->second);
      return std::optional<FileRef>();
    };
    const std::string sid = local::short_id(rec.id);
    auto rebased = changeset::rebase_changes(store, rec.changes, lookup,
                                             MergeLabels{fmt::format("changeset {}", sid), "base", "tip"});
    if (!rebased) return std::unexpected(client::Error(std::move(rebased).error()));
    const bool changed = rebased->changes != rec.changes || !rebased->conflicts.empty();
    const uint64_t old_base = rec.base_seq;
    rec.changes = std::move(rebased->changes);
    rec.base_seq = tip.seq;
    if (!changed && old_base == tip.seq) continue;
    if (rebased->conflicts.empty()) {
      rec.dirty = true;
    } else {
      report.needs_resolving.push_back(rec.id);
      rec.conflicts = std::move(rebased->conflicts);
    }
  }

  // 7. The base onto the tip.
  FileMap base = wt.base;
  if (full_listing) {
    base = TROV_TRY(go_to::fetch_revision_tree(client, store, project, wt.state.view, tip.seq));
  } else if (tip.seq != wt.state.base_seq) {
    auto diff = TROV_TRY(client.get_tree_diff(fmt::format("/projects/{}/diff?from={}&to={}&view={}",
                                                          client::encode_component(project), wt.state.base_seq,
                                                          tip.seq, go_to::view_param(wt.state.view))));
    TROV_TRY(fetch::fetch_diff_objects(client, store, project, diff.changes));
    for (const FileChange& c : diff.changes) {
      if (c.new_) base[c.path] = *c.new_;
      else base.erase(c.path);
    }
  }

  // 8. The working files, with the unrecorded edits carried onto the new
  // composition.
  auto before = TROV_TRY(worktree::apply_changesets(wt, store));
  auto working = TROV_TRY(worktree::scan(wt));
  worktree::set_base_map(wt, std::move(base), std::nullopt);
  wt.state.base_seq = tip.seq;
  wt.state.base_tree = tip.tree;
  wt.state.history.reset();
  wt.state.applied.clear();
  wt.applied.clear();
  for (const auto& rec : kept) {
    wt.state.applied.push_back(rec.id);
    wt.applied[rec.id] = rec.changes;
  }
  if (current && !wt.applied.contains(*current)) current.reset();
  wt.state.current = current;
  auto after = TROV_TRY(worktree::apply_changesets(wt, store));
  auto update = TROV_TRY(worktree::update_files(wt, store, working, before.files, after.files, "tip"));
  report.files_updated = update.updated;
  report.conflicts = std::move(update.conflicts);
  for (auto& c : after.conflicts) report.conflicts.push_back(std::move(c));

  // 9. Save.
  for (const auto& rec : kept) TROV_TRY(local::save_changeset(store, rec));
  TROV_TRY(worktree::save(wt));

  // 10. What the rebase made.
  TROV_TRY(push_pending(client, store, project, std::nullopt, report));

  // 11. How the changesets in flight fit on the applied ones.
  auto visible = TROV_TRY(read_visible(client, project));
  report.in_flight = visible.size();
  if (!wt.state.applied.empty()) {
    std::vector<FitSummary> summaries;
    for (const auto& v : visible) summaries.push_back(v.summary);
    FitMap fits = against::fit_worker(summaries, wt.state.applied);
    for (const auto& v : visible) {
      auto fit = against::fit_of(fits, v.summary.id);
      if (!fit) continue;
      if (fit->kind == Fit::Kind::Clean && v.state == "active") report.ready_clean_on_applied.push_back(v.summary.id);
      else if (fit->kind == Fit::Kind::Conflicts) report.conflicting_with_applied.push_back(v.summary.id);
    }
  }

  // 12. What needs a decision.
  report.conflicted = TROV_TRY(status::resolve_choices(wt, store));

  // 13. The local store, when it has grown.
  if (TROV_TRY(local::gc_due(store))) report.purged_objects = TROV_TRY(collect_garbage(store, wt.data_dir));
  return report;
}

client::Result<api::SyncReport> sync_worktree(const ctx::Ctx& ctx) {
  auto session = TROV_TRY(ctx::open_session(ctx));
  return run(*session.client, *session.store, *session.wt);
}

// ---------------------------------------------------------------- collection

client::Result<uint64_t> collect_garbage(const local::LocalStore& store, const fs::path& data_dir) {
  const int64_t watermark = TROV_TRY(local::max_object_rowid(store));
  std::set<Hash> keep;
  local::Reachable reach = local::new_reachable(store);
  std::vector<fs::path> roots;
  for (const fs::path& root : TROV_TRY(local::list_worktrees(store))) {
    std::error_code ec;
    if (!fs::is_regular_file(worktree::trov_dir(root) / "worktree.json", ec)) {
      TROV_TRY(local::remove_worktree(store, root));
      continue;
    }
    auto state = TROV_TRY(worktree::read_state(root));
    if (state.encoding < 2) return uint64_t{0};
    auto wt = TROV_TRY(worktree::load(root, data_dir));
    for (const auto& [path, ref] : wt.base) TROV_TRY(local::reach_file_ref(reach, ref, true));
    if (wt.state.base_root) TROV_TRY(local::collect_reachable(reach, *wt.state.base_root, true));
    for (const auto& [id, changes] : wt.applied) TROV_TRY(local::reach_file_changes(reach, changes));
    roots.push_back(root);
  }
  keep = TROV_TRY(local::changeset_keep_set(store));
  for (const fs::path& root : roots) TROV_TRY(oplog::keep_objects(root, store, keep, reach));
  keep.insert(reach.ids.begin(), reach.ids.end());
  return static_cast<uint64_t>(TROV_TRY(local::gc(store, keep, watermark)));
}

}  // namespace trov::sync
