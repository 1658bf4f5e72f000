/*
 * Carries a changeset's stored changes onto a mainline tree, with the series below it laid over
 * that tree. A stale row goes through compute_projection, which merges, record_projection, which
 * writes the outcome if the stored row has not moved meanwhile, and apply_projection, which gives
 * the caller the updated row. On a connection that must not write, the outcome goes to the shared
 * memo instead. Loading a series projects its rows too, so compute_projection and load_after_chain
 * call each other through project_changeset.
 */
#include "server/land/projection.h"

#include <set>

#include <spdlog/spdlog.h>

#include "core/changeset.h"
#include "core/file_change_json.h"
#include "core/tree_walk.h"
#include "server/land/apply.h"
#include "server/land/projection_memo.h"
#include "server/store/objects.h"
#include "server/store/conn_store.h"
#include "server/store/records.h"
#include "server/store/transfer.h"

namespace trov::ops {

// Rows must come farthest first: a later row overwrites an earlier one at the same path, so the
// nearest changeset wins. A deletion stays in the map as an empty entry.
Overlay after_chain_overlay(const std::vector<db::ChangesetRow>& chain) {
  Overlay out;
  for (const auto& row : chain)
    for (const auto& c : row.changes) out[c.path] = c.new_;
  return out;
}

// Walks down from `after` and ends at the first row that is missing, landed or archived, leaving
// that row out. Stale rows on the way are projected, which can write if the connection allows it.
db::ApiResult<std::vector<db::ChangesetRow>> load_after_chain(sql::Conn& conn, std::optional<Uuid> after) {
  std::vector<db::ChangesetRow> out;
  std::set<Uuid> seen;
  while (after) {
    if (!seen.insert(*after).second) return std::unexpected(db::bad_request("changeset series has a cycle"));
    auto row = TROV_TRY(db::api(db::load_changeset(conn, *after)));
    if (!row) break;
    auto projected = TROV_TRY(projection::project_changeset(conn, std::move(*row)));
    if (projected.state == ChangesetState::Landed || projected.state == ChangesetState::Archived) break;
    after = projected.after;
    out.push_back(std::move(projected));
  }
  // The walk collects nearest first, while after_chain_overlay needs the nearest row last.
  std::reverse(out.begin(), out.end());
  return out;
}

// Merges against a lookup that asks the overlay first. A path the overlay marks as deleted is
// answered as absent and does not fall through to the tree. Conflicts come back inside the result,
// not as an error.
db::ApiResult<RebaseResult> rebase_onto(const Store& store, const std::vector<FileChange>& changes, const Hash& tree,
                                        const Overlay& overlay) {
  object::TreeMemo memo(store);
  EntryLookup lookup = [&](const std::string& path) -> CoreResult<std::optional<FileRef>> {
    if (auto it = overlay.find(path); it != overlay.end()) return it->second;
    return memo.entry_at_path(tree, path);
  };
  auto r = changeset::rebase_changes(store, changes, lookup, MergeLabels{"changeset", "base", "tip"});
  if (!r) return std::unexpected(api::from_store_error(r.error()));
  return std::move(*r);
}

db::ApiResult<bool> project_onto_tip(sql::Conn& conn, const Store& store, const Hash& tree, int64_t seq,
                                     const db::ChangesetRow& row, std::vector<EdgeUpdate>& edges) {
  auto chain = TROV_TRY(load_after_chain(conn, row.after));
  auto merged = TROV_TRY(rebase_onto(store, row.changes, tree, after_chain_overlay(chain)));
  codec::ProjectionSet rec;
  rec.changeset_id = row.id;
  rec.version = row.version;
  // On conflict the record keeps the row's own changes and sequence numbers, not the partly merged
  // ones.
  if (!merged.conflicts.empty()) {
    auto h = records::put(conn, row.project_id, row.changes, merged.conflicts);
    if (!h) return std::unexpected(api::from_store_error(h.error()));
    rec.content = *h;
    rec.base_seq = static_cast<uint64_t>(row.base_seq);
    if (row.stale_seq) rec.stale_seq = static_cast<uint64_t>(*row.stale_seq);
    rec.conflicted = true;
    TROV_TRY(db::api(sql::apply_log_record(conn, row.project_id, rec)));
    edges.push_back({row.id, std::nullopt});
    return true;
  }
  auto h = records::put(conn, row.project_id, merged.changes, {});
  if (!h) return std::unexpected(api::from_store_error(h.error()));
  rec.content = *h;
  rec.base_seq = static_cast<uint64_t>(seq);
  TROV_TRY(db::api(sql::apply_log_record(conn, row.project_id, rec)));
  TROV_TRY(deltify_changed_blobs(conn, row.project_id, merged.changes));
  EdgeUpdate e{row.id, std::nullopt};
  // Paths from before and after the merge are both passed, so one that the merge dropped is
  // reported too: changes to a and b that merge down to b still name a and b.
  if (row.state == ChangesetState::Active) {
    std::set<std::string> paths;
    for (const auto& c : row.changes) paths.insert(c.path);
    for (const auto& c : merged.changes) paths.insert(c.path);
    e.paths = std::move(paths);
  }
  edges.push_back(std::move(e));
  return false;
}

}  // namespace trov::ops

namespace trov::projection {


// A clean result replaces the changes and keeps base_seq; a conflicted one keeps the changes and
// puts base_seq back to stale_seq, so base 12 with stale 9 becomes base 9. If conflicts are not
// allowed, the row is returned untouched and still stale.
db::ChangesetRow apply_projection(db::ChangesetRow row, const Projection& p, bool allow_conflicted) {
  if (!p.conflicts.empty()) {
    if (!allow_conflicted) return row;
    row.state = ChangesetState::Conflicted;
    row.base_seq = p.stale_seq;
    row.conflicts = p.conflicts;
  } else {
    row.changes = p.changes;
  }
  row.stale_seq.reset();
  return row;
}

// For a stale row, base_seq already names the revision to merge onto. The result carries base_seq,
// stale_seq and version so that record_projection can tell whether the row changed in between.
db::ApiResult<std::optional<Projection>> compute_projection(sql::Conn& conn, const Store& store,
                                                            const db::ChangesetRow& row) {
  if (!row.stale_seq) return std::optional<Projection>();
  auto tree = TROV_TRY(db::mainline_tree_at(conn, row.project_id, row.base_seq));
  auto chain = TROV_TRY(ops::load_after_chain(conn, row.after));
  auto merged = TROV_TRY(ops::rebase_onto(store, row.changes, tree, ops::after_chain_overlay(chain)));
  return std::optional<Projection>(
      Projection{std::move(merged.changes), std::move(merged.conflicts), row.base_seq, *row.stale_seq, row.version});
}

// Returns true when it wrote. False means the stored row no longer matches what was merged, or a
// conflict came up on a row that is not active.
db::ApiResult<bool> record_projection(sql::Conn& conn, const Store& store, const db::ChangesetRow& row,
                                      const Projection& p) {
  auto fresh_rows = TROV_TRY(db::api(db::load_changesets_by_ids(conn, {row.id})));
  if (fresh_rows.empty()) return false;
  const auto& fresh = fresh_rows.front();
  if (fresh.version != p.version || fresh.base_seq != p.base_seq || fresh.stale_seq != p.stale_seq) return false;
  codec::ProjectionSet rec;
  rec.changeset_id = row.id;
  rec.version = p.version;
  if (!p.conflicts.empty()) {
    if (fresh.state != ChangesetState::Active) return false;
    std::string list;
    for (const auto& c : p.conflicts) list += (list.empty() ? "" : ", ") + conflict_json(c);
    spdlog::warn("changeset {} conflicts with the tip after a land left its projection stale: [{}]",
                 row.id.to_string(), list);
    auto h = records::put(conn, row.project_id, row.changes, p.conflicts);
    if (!h) return std::unexpected(api::from_store_error(h.error()));
    rec.content = *h;
    rec.base_seq = static_cast<uint64_t>(p.stale_seq);
    rec.conflicted = true;
    TROV_TRY(db::api(sql::apply_log_record(conn, row.project_id, rec)));
    TROV_TRY(conflicts::update_edges(conn, store, row.project_id, {{row.id, std::nullopt}}, {}));
    return true;
  }
  // A clean merge of a row that is already conflicted keeps its conflicts and its conflicted
  // state.
  auto h = records::put(conn, row.project_id, p.changes, row.conflicts);
  if (!h) return std::unexpected(api::from_store_error(h.error()));
  rec.content = *h;
  rec.base_seq = static_cast<uint64_t>(p.base_seq);
  rec.conflicted = fresh.state == ChangesetState::Conflicted;
  TROV_TRY(db::api(sql::apply_log_record(conn, row.project_id, rec)));
  TROV_TRY(ops::deltify_changed_blobs(conn, row.project_id, p.changes));
  return true;
}

namespace {

// Whether every graph object the projection's changes name is still stored.
db::ApiResult<bool> graphs_present(sql::Conn& conn, int64_t project, const Projection& p) {
  db::ConnObjects objects(conn);
  for (const auto& c : p.changes)
    for (const auto* side : {&c.old, &c.new_}) {
      if (!*side || !(*side)->graph) continue;
      auto has = db::has_object(objects, project, *(*side)->graph);
      if (!has) return std::unexpected(api::from_store_error(has.error()));
      if (!*has) return false;
    }
  return true;
}

// Projection on a connection that must not write: served from the memo, or
// computed and remembered there; nothing reaches the database.
db::ApiResult<db::ChangesetRow> project_in_memory(sql::Conn& conn, const Store& store, db::ChangesetRow row) {
  // An entry is reused only while the version and both sequence numbers are unchanged. The caller
  // must have checked that stale_seq is set.
  const MemoKey key{row.id, row.base_seq, row.version, *row.stale_seq};
  if (auto hit = memo().find(key)) {
    // A hit whose graph objects are gone is computed again.
    if (TROV_TRY(graphs_present(conn, row.project_id, *hit))) return apply_projection(std::move(row), *hit, true);
  }
  auto p = TROV_TRY(compute_projection(conn, store, row));
  if (!p) return row;
  auto shared = std::make_shared<const Projection>(std::move(*p));
  memo().insert(key, shared);
  return apply_projection(std::move(row), *shared, true);
}

}  // namespace

db::ApiResult<db::ChangesetRow> project_cached(sql::Conn& conn, const Store& store, db::ChangesetRow row) {
  if (conn.no_write() && row.stale_seq) return project_in_memory(conn, store, std::move(row));
  auto p = TROV_TRY(compute_projection(conn, store, row));
  if (!p) return row;
  bool wrote = TROV_TRY(record_projection(conn, store, row, *p));
  // A conflict that was not recorded leaves the row stale, while a clean merge is applied even if
  // it was not recorded.
  return apply_projection(std::move(row), *p, wrote);
}

db::ApiResult<db::ChangesetRow> project_changeset(sql::Conn& conn, db::ChangesetRow row) {
  if (!row.stale_seq) return row;
  cache::ConnCache cache(conn, row.project_id);
  return project_cached(conn, cache.store(), std::move(row));
}

// One cache, opened for the first row's project, serves the whole list, so the rows must share a
// project. An empty list returns before front() is reached.
db::ApiResult<std::vector<db::ChangesetRow>> project_changesets(sql::Conn& conn, std::vector<db::ChangesetRow> rows) {
  bool any = std::any_of(rows.begin(), rows.end(), [](auto& r) { return r.stale_seq.has_value(); });
  if (!any) return rows;
  cache::ConnCache cache(conn, rows.front().project_id);
  for (auto& r : rows) r = TROV_TRY(project_cached(conn, cache.store(), std::move(r)));
  return rows;
}

}  // namespace trov::projection
