/*
 * Maintains conflict_edges, the record of which pairs of active changesets clash on which path.
 * Comparing line spans narrows the pairs down cheaply, and the pairs left over are stacked in a
 * scratch store to settle the matter. A project's index is built in full when its conflict_index
 * row is missing, and after that refreshed for the changesets that changed. Pairs within one
 * after-chain are skipped, since one is built on the other. The same spans also tell which
 * changesets a land leaves alone.
 */
#include "server/land/conflicts.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "core/changeset.h"
#include "core/codec.h"
#include "core/graph_rebase.h"
#include "core/graph_store.h"
#include "core/tree_walk.h"
#include "server/api/error.h"
#include "server/db/decoders.h"
#include "server/db/rows.h"
#include "server/db/topics.h"
#include "server/land/projection.h"
#include "server/sql/list_texts.h"
#include "server/store/conn_store.h"
#include "server/store/overlay_store.h"

namespace trov::conflicts {

namespace {

using db::ChangesetRow;

api::ApiError store_error(const CoreError& e) { return api::from_store_error(e); }

// The first change of the path, or null. The pointer leads into the row, so it is good only while
// the row's changes stay in place.
const FileChange* change_of(const ChangesetRow& row, const std::string& path) {
  for (const FileChange& fc : row.changes)
    if (fc.path == path) return &fc;
  return nullptr;
}

// The ids of `rows` changes of `path`, with those of `extra`, to fetch in one go.
db::ApiResult<void> prefetch_path(const Store& store, const std::vector<const ChangesetRow*>& rows,
                                  const std::string& path, const FileChange* extra) {
  std::vector<Hash> ids;
  if (extra) ids.insert(ids.end(), extra->ops.begin(), extra->ops.end());
  for (const ChangesetRow* r : rows)
    if (const FileChange* fc = change_of(*r, path)) ids.insert(ids.end(), fc->ops.begin(), fc->ops.end());
  if (ids.empty()) return {};
  if (auto p = store.prefetch(ids); !p) return std::unexpected(store_error(p.error()));
  return {};
}

// The span of each row's first change of the path, in row order.
db::ApiResult<std::vector<std::optional<EditSpan>>> spans_over(const Store& store, const Hash& tree,
                                                               const std::string& path,
                                                               const std::vector<const ChangesetRow*>& rows) {
  auto layout = TROV_TRY(tip_layout(store, tree, path));
  // Without a layout no span can be worked out, so there is nothing worth fetching and the rows
  // all get none.
  if (layout) TROV_TRY(prefetch_path(store, rows, path, nullptr));
  std::vector<std::optional<EditSpan>> out;
  out.reserve(rows.size());
  // Rows without a span still get an entry, because callers match spans to rows by index.
  for (const ChangesetRow* r : rows) {
    const FileChange* fc = change_of(*r, path);
    out.push_back(fc ? TROV_TRY(edit_span(layout, store, *fc, r->stale_seq.has_value())) : std::nullopt);
  }
  return out;
}

// Deletes the edges of the ids on `path` (all paths when none), 100 ids a
// statement, in this project only.
db::ApiResult<void> delete_edges(sql::Conn& conn, int64_t project_id, const std::vector<Uuid>& ids,
                                 const std::optional<std::string>& path) {
  // The ids are bound once but named twice in the statement, for a and for b. With 250 ids the
  // rounds take 100, 100 and 50; in the last one the path is ?51 and the project ?52, or the
  // project is ?51 when there is no path. An empty list runs no statement at all.
  for (size_t at = 0; at < ids.size(); at += 100) {
    const size_t k = std::min<size_t>(100, ids.size() - at);
    const std::string list = sql::join_list(sql::placeholders_inclusive(1, k));
    std::vector<sql::Value> params;
    for (size_t i = 0; i < k; ++i) params.push_back(sql::Value::text(ids[at + i].to_string()));
    std::string text = fmt::format("DELETE FROM conflict_edges WHERE (a IN ({0}) OR b IN ({0}))", list);
    if (path) {
      text += fmt::format(" AND path = ?{}", k + 1);
      params.push_back(sql::Value::text(*path));
    }
    text += fmt::format(" AND project_id = ?{}", params.size() + 1);
    params.push_back(sql::Value::integer(project_id));
    TROV_TRY(db::api(conn.execute(text, std::move(params))));
  }
  return {};
}

// The row ordered first in a pair test: the older, then the lower id.
bool before(const ChangesetRow& x, const ChangesetRow& y) {
  return std::tie(x.created_at, x.id) < std::tie(y.created_at, y.id);
}

}  // namespace

// ------------------------------------------------------------ after chains

std::optional<Uuid> after_id(const std::optional<std::string>& text) {
  // Null and text that doesn't parse both mean that the changeset is built on nothing.
  if (!text) return std::nullopt;
  auto u = Uuid::parse(*text);
  return u ? std::optional<Uuid>(*u) : std::nullopt;
}

// Follows the after links down from each changeset and collects what lies below it. For C after B
// after A, the chain of C is {B, A}, that of B is {A}, that of A is empty, and built_on is {A, B}.
AfterChains after_chains(const AfterMap& after) {
  AfterChains out;
  for (const auto& [id, first] : after) {
    auto& chain = out.chains[id];
    std::optional<Uuid> cur = first;
    // Links can form a loop. Coming back to the start ends the walk here; a loop further down that
    // leaves out the start is caught by the failed insert.
    while (cur && *cur != id) {
      auto next = after.find(*cur);
      if (next == after.end()) break;  // not in flight
      if (!chain.insert(*cur).second) break;  // a cycle
      cur = next->second;
    }
    out.built_on.insert(chain.begin(), chain.end());
  }
  return out;
}

// Conflicted changesets are read as well, though edges are computed between active ones. Without
// them a chain would break at a conflicted member, and those above and below it would look
// unrelated.
db::ApiResult<AfterChains> load_after_chains(sql::Conn& conn, int64_t project_id) {
  AfterMap after;
  TROV_TRY(db::api(db::for_each_row(
      conn, "SELECT id, after FROM changesets WHERE project_id = ?1 AND state IN ('active', 'conflicted')", {project_id},
      [&](const sql::Row& r) -> sql::DbResult<void> {
        auto [id, next] = TROV_TRY(db::decode_row_text_opt_text(r));
        auto uid = Uuid::parse(id);
        if (!uid) return {};
        after[*uid] = after_id(next);
        return {};
      })));
  return after_chains(after);
}

// True when either one lies below the other. Sharing a base isn't enough: with B and C both after
// A, the pair (A, B) is in one chain but (B, C) is not.
bool in_same_chain(const AfterChains& chains, const Uuid& x, const Uuid& y) {
  auto has = [&](const Uuid& of, const Uuid& member) {
    auto it = chains.chains.find(of);
    return it != chains.chains.end() && it->second.contains(member);
  };
  return has(x, y) || has(y, x);
}

// True when there is something in flight below the changeset or above it.
bool in_any_chain(const AfterChains& chains, const Uuid& id) {
  auto it = chains.chains.find(id);
  return (it != chains.chains.end() && !it->second.empty()) || chains.built_on.contains(id);
}

// ------------------------------------------------------------ spans

db::ApiResult<std::optional<TipLayout>> tip_layout(const Store& store, const Hash& tree, const std::string& path) {
  auto entry = object::entry_at_path(store, tree, path);
  if (!entry) return std::unexpected(store_error(entry.error()));
  // A file without a graph gets a genesis change, which must not be stored.
  OverlayStore scratch(store);
  auto g = graph::graph_for_file(scratch, *entry);
  if (!g) {
    // A gap in the graph is an expected case and gives none, which leaves changes of this file
    // without a span. Other store failures are passed on as errors.
    if (changeset::is_graph_gap(g.error())) return std::optional<TipLayout>();
    return std::unexpected(store_error(g.error()));
  }
  auto layout = graph::line_layout(*g);
  if (!layout) return std::unexpected(store_error(layout.error()));
  return std::optional<TipLayout>(TipLayout{*entry, std::move(*g), std::move(*layout)});
}

// Works out which stretch of the tip's file a change touches, or none when that can't be told.
// None is the cautious answer: candidate_pairs pairs such a change with all others on the path,
// and unaffected_by_land counts it as affected.
db::ApiResult<std::optional<EditSpan>> edit_span(const std::optional<TipLayout>& layout, const Store& store,
                                                 const FileChange& fc, bool stale) {
  const std::optional<EditSpan> none;
  if (!layout || !layout->layout.linear) return none;
  // Left without a span are changes with no ops, renames, and changes whose new file is absent or
  // has no graph.
  if (fc.ops.empty() || fc.renamed_from || !fc.new_ || !fc.new_->graph) return none;
  // The change must start from the tip's file, unless it is still to be
  // carried there (a stale row), whose pieces the tip's graph holds anyway.
  const bool from_tip = stale || (!fc.old && !layout->file) || (fc.old && layout->file && fc.old->same_content(*layout->file));
  // Unless the row is stale, either both sides lack the file or both hold the same content.
  // Otherwise the change would be measured against lines it wasn't made on.
  if (!from_tip) return none;
  std::vector<std::pair<Hash, ChangePtr>> changes;
  for (const Hash& id : fc.ops) {
    // What the tip's graph already holds is no longer an edit to it, so only the remaining ops are
    // measured.
    if (graph::contains_change(layout->graph, id)) continue;
    auto c = store.get_change(id);
    if (!c) {
      if (changeset::is_graph_gap(c.error())) return none;
      return std::unexpected(store_error(c.error()));
    }
    changes.emplace_back(id, std::move(*c));
  }
  return graph::edit_span(layout->layout, changes);
}

// Tells whether two spans lie far enough apart that their changes needn't be stacked. They are
// first put in order of start, so the arguments may come either way round. If the earlier span
// ends at 4, the margin reaches 5 and the other must start at 6 or later; if it ends at 5, the
// margin reaches 7 and the other must start at 8 or later. Spans that merely touch are therefore
// not apart.
bool apart(const EditSpan& x, const EditSpan& y) {
  const EditSpan& r = x.start <= y.start ? x : y;
  const EditSpan& s = x.start <= y.start ? y : x;
  const uint64_t bump = r.end % 2 == 1 ? r.end + 2 : r.end + 1;
  return s.start > bump;
}

// Gives index pairs into ids that might conflict. A changeset without a span goes with all the
// others, one with a span only with those it isn't apart from. A null `changed` keeps all such
// pairs; otherwise at least one side must be in the set, and an empty set gives no pairs.
std::vector<std::pair<size_t, size_t>> candidate_pairs(const std::vector<Uuid>& ids,
                                                       const std::vector<std::optional<EditSpan>>& spans,
                                                       const std::set<Uuid>* changed) {
  std::vector<std::pair<size_t, size_t>> out;
  if (changed && changed->empty()) return out;
  std::vector<size_t> unplaced, placed;
  // An index beyond the end of spans counts as unplaced, so a short list adds pairs to test and
  // doesn't lose any.
  for (size_t i = 0; i < ids.size(); ++i) (i < spans.size() && spans[i] ? placed : unplaced).push_back(i);
  auto keep = [&](size_t x, size_t y) {
    if (!changed || changed->contains(ids[x]) || changed->contains(ids[y])) out.emplace_back(x, y);
  };
  for (size_t i = 0; i < unplaced.size(); ++i) {
    for (size_t j = i + 1; j < unplaced.size(); ++j) keep(unplaced[i], unplaced[j]);
    for (size_t b : placed) keep(unplaced[i], b);
  }
  std::sort(placed.begin(), placed.end(), [&](size_t x, size_t y) {
    return std::tie(spans[x]->start, spans[x]->end, ids[x]) < std::tie(spans[y]->start, spans[y]->end, ids[y]);
  });
  // The inner loop may stop at the first span that is apart, because later ones start no earlier;
  // that depends on the sort above. For spans 1-3, 4-5 and 9-9, the first pairs with the second
  // and stops at the third, and the second stops at the third too, which leaves one pair.
  for (size_t i = 0; i < placed.size(); ++i)
    for (size_t j = i + 1; j < placed.size() && !apart(*spans[placed[i]], *spans[placed[j]]); ++j)
      keep(placed[i], placed[j]);
  return out;
}

// ------------------------------------------------------------ pairs and edges

db::ApiResult<bool> pair_conflicts(const Store& store, const ChangesetRow& x, const ChangesetRow& y,
                                   const std::string& path) {
  // The older changeset goes first in the stack whichever way the arguments come, so a pair gets
  // the same verdict from a rebuild and from a refresh.
  const ChangesetRow& first = before(x, y) ? x : y;
  const ChangesetRow& second = before(x, y) ? y : x;
  const FileChange* a = change_of(first, path);
  const FileChange* b = change_of(second, path);
  // Projecting a row can change its file changes, so the path may be missing on one side; then
  // there is nothing to clash.
  if (!a || !b) return false;
  // Stacking works on an overlay, so a mere test leaves nothing behind in the underlying store.
  OverlayStore overlay(store);
  auto stacked = changeset::stack_changesets(overlay, {{"a", {*a}}, {"b", {*b}}});
  if (!stacked) return std::unexpected(store_error(stacked.error()));
  return !stacked->conflicts.empty();
}

// The lower id goes into column a, so a pair has one form however it was found, and inserting an
// edge that is already there is no error.
db::ApiResult<void> insert_edge(sql::Conn& conn, int64_t project_id, const Uuid& x, const Uuid& y,
                                const std::string& path) {
  const Uuid& a = x < y ? x : y;
  const Uuid& b = x < y ? y : x;
  TROV_TRY(db::api(conn.execute(
      "INSERT INTO conflict_edges (project_id, a, b, path) VALUES (?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING",
      {project_id, a.to_string(), b.to_string(), path})));
  return {};
}

// ------------------------------------------------------------ full build and refresh

db::ApiResult<bool> index_exists(sql::Conn& conn, int64_t project_id) {
  // The row in conflict_index marks a finished build. It tells a project without conflicts from
  // one whose edges haven't been worked out, which an empty conflict_edges can't.
  return db::api(db::exists(conn, "SELECT 1 FROM conflict_index WHERE project_id = ?1", project_id));
}

// Returns true when it built the index just now. It opens no transaction, so the caller should
// hold one; otherwise a failure midway can leave the old edges deleted and the new ones
// incomplete.
db::ApiResult<bool> ensure_index(sql::Conn& conn, const Store& store, int64_t project_id) {
  if (TROV_TRY(index_exists(conn, project_id))) return false;
  TROV_TRY(rebuild_index(conn, store, project_id));
  return true;
}

// For callers that aren't in a transaction. The first check saves opening one when the index is
// there, and ensure_index checks again inside it, in case another connection has built the index
// in between.
db::ApiResult<void> ensure_index_committed(sql::Conn& conn, int64_t project_id) {
  if (TROV_TRY(index_exists(conn, project_id))) return {};
  auto tx = TROV_TRY(db::api(conn.begin()));
  cache::ConnCache cache(conn, project_id);
  if (auto built = ensure_index(conn, cache.store(), project_id); !built) {
    (void)tx.rollback();
    return std::unexpected(std::move(built).error());
  }
  return db::api(tx.commit());
}

// Drops the project's edges and works them all out again: active changesets are grouped by path,
// candidates chosen by span, the stale rows among them projected, and the pairs then stacked.
db::ApiResult<void> rebuild_index(sql::Conn& conn, const Store& store, int64_t project_id) {
  TROV_TRY(db::api(conn.execute("DELETE FROM conflict_edges WHERE project_id = ?1", project_id)));
  auto rows = TROV_TRY(db::api(db::query_changesets_with_content(
      conn, "WHERE c.project_id = ?1 AND c.state = 'active'", {sql::Value::integer(project_id)})));
  const AfterChains chains = TROV_TRY(load_after_chains(conn, project_id));
  std::map<std::string, std::vector<size_t>> by_path;
  for (size_t i = 0; i < rows.size(); ++i) {
    // A changeset may have several changes of one path. It is listed once, or it would be paired
    // with itself.
    std::set<std::string> seen;
    for (const FileChange& fc : rows[i].changes)
      if (seen.insert(fc.path).second) by_path[fc.path].push_back(i);
  }
  auto tip = db::mainline_tip(conn, project_id);
  if (!tip) return std::unexpected(api::from_db_error(tip.error()));

  // x and y index the loaded rows, and path points at a key of by_path, so neither container may
  // lose or reorder entries until the last loop is done.
  struct Kept {
    size_t x, y;
    const std::string* path;
  };
  std::vector<Kept> kept;
  for (const auto& [path, members] : by_path) {
    if (members.size() < 2) continue;
    std::vector<const ChangesetRow*> on;
    std::vector<Uuid> ids;
    for (size_t m : members) {
      on.push_back(&rows[m]);
      ids.push_back(rows[m].id);
    }
    auto spans = TROV_TRY(spans_over(store, tip->tree, path, on));
    for (auto [i, j] : candidate_pairs(ids, spans, nullptr))
      if (!in_same_chain(chains, ids[i], ids[j])) kept.push_back({members[i], members[j], &path});
  }

  // Spans can be taken from stale rows as they are, but stacking needs them projected. Waiting
  // until the pairs are known limits that work to rows that are in a pair, and the set makes it
  // once per row.
  std::set<size_t> stale;
  for (const Kept& k : kept)
    for (size_t r : {k.x, k.y})
      if (rows[r].stale_seq) stale.insert(r);
  for (size_t r : stale) rows[r] = TROV_TRY(projection::project_cached(conn, store, std::move(rows[r])));

  for (const Kept& k : kept) {
    const ChangesetRow& x = rows[k.x];
    const ChangesetRow& y = rows[k.y];
    // The query loaded active rows only, but projecting one can change its state, so it is checked
    // again before the test.
    if (x.state != ChangesetState::Active || y.state != ChangesetState::Active) continue;
    if (TROV_TRY(pair_conflicts(store, x, y, *k.path))) TROV_TRY(insert_edge(conn, project_id, x.id, y.id, *k.path));
  }
  // Written last, because from then on ensure_index and update_edges take the edges as complete.
  // It is written even when no edge was found.
  TROV_TRY(db::api(
      conn.execute("INSERT INTO conflict_index (project_id, built_at) VALUES (?1, ?2) ON CONFLICT DO NOTHING",
                   {project_id, format_now_rfc3339()})));
  return {};
}

// Refreshes the edges of the changed changesets and leaves those between other pairs alone. An
// entry without paths stands for all paths of its changeset. Rows in `given` are used instead of
// loading them, so they must show the changeset as it is now.
db::ApiResult<void> update_edges(sql::Conn& conn, const Store& store, int64_t project_id,
                                 const std::vector<ChangedChangeset>& changed, const std::vector<ChangesetRow>& given) {
  if (changed.empty()) return {};
  // A full build reads the present state of all active changesets, so it takes in these changes
  // too.
  if (!TROV_TRY(index_exists(conn, project_id))) return rebuild_index(conn, store, project_id);

  // 1. The old edges, by group: all paths first, then each path.
  std::vector<Uuid> all_paths;
  std::map<std::string, std::vector<Uuid>> per_path;
  for (const ChangedChangeset& c : changed) {
    if (!c.paths) all_paths.push_back(c.changeset);
    else
      for (const std::string& p : *c.paths) per_path[p].push_back(c.changeset);
  }
  // The old edges go before any of the early exits below. A changeset that can't be loaded, is no
  // longer active or has left a path thus loses its edges even though nothing replaces them.
  TROV_TRY(delete_edges(conn, project_id, all_paths, std::nullopt));
  for (const auto& [path, ids] : per_path) TROV_TRY(delete_edges(conn, project_id, ids, path));

  // 2. The rows of the changed changesets: those handed in as they are, the
  // others loaded.
  std::unordered_set<Uuid, UuidHasher> wanted;
  for (const ChangedChangeset& c : changed) wanted.insert(c.changeset);
  std::unordered_map<Uuid, ChangesetRow, UuidHasher> held;
  // try_emplace keeps the first row for an id, so a row handed in wins over one loaded later.
  for (const ChangesetRow& r : given)
    if (wanted.contains(r.id)) held.try_emplace(r.id, r);
  auto load = [&](const std::vector<Uuid>& ids) -> db::ApiResult<void> {
    if (ids.empty()) return {};
    auto loaded = TROV_TRY(db::api(db::load_changesets_by_ids_with_content(conn, ids)));
    for (auto& r : loaded) held.try_emplace(r.id, std::move(r));
    return {};
  };
  {
    std::vector<Uuid> missing;
    for (const Uuid& id : wanted)
      if (!held.contains(id)) missing.push_back(id);
    TROV_TRY(load(missing));
  }

  // 3. The paths to look at, each with the changed changesets on it.
  std::map<std::string, std::set<Uuid>> changed_on;
  for (const ChangedChangeset& c : changed) {
    auto it = held.find(c.changeset);
    if (it == held.end()) continue;
    // The paths come from the changeset's present changes. One that it no longer touches had its
    // edges deleted above and needs no test.
    for (const FileChange& fc : it->second.changes)
      if (!c.paths || c.paths->contains(fc.path)) changed_on[fc.path].insert(c.changeset);
  }
  if (changed_on.empty()) return {};

  // 4. The active changesets on each path.
  std::map<std::string, std::vector<Uuid>> on_path;
  {
    // Prepared once and run for each path. It finds changesets through changeset_paths, so that
    // table must be up to date before this is called; a changeset missing there gets no edge.
    auto st = TROV_TRY(db::api(conn.prepare("SELECT p.changeset_id FROM changeset_paths p JOIN changesets c ON c.id = p.changeset_id\n"
                                            "WHERE p.project_id = ?1 AND p.path = ?2 AND c.state = 'active'")));
    for (const auto& [path, _] : changed_on) {
      auto& ids = on_path[path];
      auto rows = TROV_TRY(db::api(st.query({project_id, path})));
      while (auto r = rows.advance()) {
        if (!*r) return std::unexpected(api::from_db_error(r->error()));
        auto text = (**r).get_string(0);
        if (!text) continue;
        if (auto id = Uuid::parse(*text)) ids.push_back(*id);
      }
    }
  }
  {
    std::vector<Uuid> missing;
    // A changeset can be on several paths; this keeps it from being asked for twice.
    std::unordered_set<Uuid, UuidHasher> asked;
    for (const auto& [_, ids] : on_path)
      for (const Uuid& id : ids)
        if (!held.contains(id) && asked.insert(id).second) missing.push_back(id);
    TROV_TRY(load(missing));
  }

  const AfterChains chains = TROV_TRY(load_after_chains(conn, project_id));
  auto tip = db::mainline_tip(conn, project_id);
  if (!tip) return std::unexpected(api::from_db_error(tip.error()));

  // 5. Pairs on each path, each (a, b, path) tested once.
  std::set<std::tuple<Uuid, Uuid, std::string>> handled;
  for (const auto& [path, ids] : on_path) {
    if (ids.size() < 2) continue;
    // Spans must line up with ids, but spans_over sees only the ids that have a row, so its
    // results go back through `at`. If the second of three ids has no row, `at` is {0, 2} and
    // found[1] belongs in spans[2]; spans[1] stays none.
    std::vector<std::optional<EditSpan>> spans(ids.size());
    {
      std::vector<const ChangesetRow*> on;
      std::vector<size_t> at;
      for (size_t i = 0; i < ids.size(); ++i)
        if (auto it = held.find(ids[i]); it != held.end()) {
          on.push_back(&it->second);
          at.push_back(i);
        }
      auto found = TROV_TRY(spans_over(store, tip->tree, path, on));
      for (size_t i = 0; i < at.size(); ++i) spans[at[i]] = found[i];
    }
    // Pairs in which neither side changed are left out, as their edges weren't deleted and still
    // stand.
    for (auto [i, j] : candidate_pairs(ids, spans, &changed_on[path])) {
      const Uuid &x = ids[i], &y = ids[j];
      if (x == y || in_same_chain(chains, x, y)) continue;
      if (!handled.emplace(std::min(x, y), std::max(x, y), path).second) continue;
      for (const Uuid& id : {x, y}) {
        auto it = held.find(id);
        // Projects a stale row when it is first needed in a pair and puts the result back in held,
        // where later pairs and paths find it.
        if (it != held.end() && it->second.stale_seq)
          it->second = TROV_TRY(projection::project_cached(conn, store, std::move(it->second)));
      }
      auto hx = held.find(x), hy = held.find(y);
      if (hx == held.end() || hy == held.end()) continue;
      // Rows handed in, loaded by id or just projected can be in another state, and edges are kept
      // between active changesets only.
      if (hx->second.state != ChangesetState::Active || hy->second.state != ChangesetState::Active) continue;
      if (TROV_TRY(pair_conflicts(store, hx->second, hy->second, path)))
        TROV_TRY(insert_edge(conn, project_id, x, y, path));
    }
  }
  return {};
}

// ------------------------------------------------------------ lands

db::ApiResult<std::set<Uuid>> unaffected_by_land(sql::Conn& conn, const Store& store, int64_t project_id,
                                                 const Hash& base_tree, const std::vector<FileChange>& land,
                                                 const std::vector<ChangesetRow>& rows) {
  // Undecided rows have shared no path with the land so far, and Apart rows were clear of it on
  // the paths seen. Affected is final, and so is Series, given at the start to members of a chain.
  // Only Apart rows are returned, so a changeset that shares no path with the land is left out as
  // well.
  enum class Mark { Undecided, Apart, Affected, Series };
  const AfterChains chains = TROV_TRY(load_after_chains(conn, project_id));
  std::vector<Mark> marks;
  for (const ChangesetRow& r : rows) marks.push_back(in_any_chain(chains, r.id) ? Mark::Series : Mark::Undecided);

  for (const FileChange& l : land) {
    std::vector<size_t> on;
    std::vector<const ChangesetRow*> on_rows;
    // Apart rows are looked at again for each further file of the land, so one that is clear on f
    // but overlaps on g ends as Affected.
    for (size_t i = 0; i < rows.size(); ++i)
      if ((marks[i] == Mark::Undecided || marks[i] == Mark::Apart) && change_of(rows[i], l.path)) {
        on.push_back(i);
        on_rows.push_back(&rows[i]);
      }
    if (on.empty()) continue;
    auto layout = TROV_TRY(tip_layout(store, base_tree, l.path));
    if (layout) TROV_TRY(prefetch_path(store, on_rows, l.path, &l));
    std::optional<EditSpan> land_span;
    // Only an edit of an existing file that keeps its exec and link values gets a span. If the
    // land adds or deletes the file or changes either value, the span stays none and all rows on
    // the path become Affected.
    if (l.old && l.new_ && l.old->exec == l.new_->exec && l.old->link == l.new_->link)
      land_span = TROV_TRY(edit_span(layout, store, l, false));
    for (size_t i : on) {
      const FileChange& fc = *change_of(rows[i], l.path);
      bool is_apart = false;
      if (land_span && fc.old) {
        // A row whose own span can't be told counts as overlapping, like one that has no old file.
        auto own = TROV_TRY(edit_span(layout, store, fc, rows[i].stale_seq.has_value()));
        is_apart = own && apart(*land_span, *own);
      }
      marks[i] = is_apart ? Mark::Apart : Mark::Affected;
    }
  }
  std::set<Uuid> out;
  for (size_t i = 0; i < rows.size(); ++i)
    if (marks[i] == Mark::Apart) out.insert(rows[i].id);
  return out;
}

// old_tree must be the tree the changes start from, because the spans of both sides are measured
// on its files.
db::ApiResult<std::set<Uuid>> deferrable_changesets(sql::Conn& conn, const Store& store, int64_t project_id,
                                                    const Hash& old_tree, const std::vector<FileChange>& changes,
                                                    const std::vector<ChangesetRow>& candidates) {
  return unaffected_by_land(conn, store, project_id, old_tree, changes, candidates);
}

// ------------------------------------------------------------ stacked dependents

db::ApiResult<std::vector<Uuid>> stacked_dependents(sql::Conn& conn, int64_t project_id, const std::vector<Uuid>& ids) {
  // Turns the after links around, from a changeset to those built directly on it, so that the walk
  // below can go up a series without further queries.
  std::unordered_map<Uuid, std::vector<Uuid>, UuidHasher> on;
  TROV_TRY(db::api(db::for_each_row(
      conn,
      "SELECT id, after FROM changesets WHERE project_id = ?1 AND state IN ('active', 'conflicted') AND after IS NOT "
      "NULL",
      {project_id}, [&](const sql::Row& r) -> sql::DbResult<void> {
        auto [id, after] = TROV_TRY(db::decode_row_two_texts(r));
        auto uid = Uuid::parse(id);
        auto uafter = Uuid::parse(after);
        if (uid && uafter) on[*uafter].push_back(*uid);
        return {};
      })));
  // Starting with the given ids keeps them out of the result and ends the walk if the links form a
  // loop. With B after A and C after B, asking for {A} gives B and C, while asking for {A, B}
  // gives C alone.
  std::unordered_set<Uuid, UuidHasher> seen(ids.begin(), ids.end());
  std::vector<Uuid> work = ids, out;
  while (!work.empty()) {
    const Uuid id = work.back();
    work.pop_back();
    auto it = on.find(id);
    if (it == on.end()) continue;
    // A dependent is added when the one below it is handled, so in the result it comes after the
    // changeset it was reached from.
    for (const Uuid& d : it->second)
      if (seen.insert(d).second) {
        out.push_back(d);
        work.push_back(d);
      }
  }
  return out;
}

}  // namespace trov::conflicts
