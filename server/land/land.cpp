/*
 * Turns the changesets a caller names, or those of a topic, into one new mainline revision. land
 * opens a transaction and resolves the request into a plan; land_changesets projects the rows onto
 * the tip, checks them, merges their changes, records the revision and then refreshes the
 * changesets still in flight. That order matters, since the checks and the merge compare against
 * the current tip and the refresh needs the new tree. It all shares one transaction, so a refusal
 * at any step leaves nothing behind. land_request also runs the land queue once the land has
 * committed.
 */
#include "server/land/land.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/file_change_json.h"
#include "core/json_record.h"
#include "core/tree_walk.h"
#include "server/db/events.h"
#include "server/db/namespaces.h"
#include "server/db/rows.h"
#include "server/land/needs.h"
#include "server/land/projection.h"
#include "server/sql/list_texts.h"
#include "server/store/conn_store.h"
#include "server/store/transfer.h"
#include "server/store/objects.h"

namespace trov::ops {

namespace {


// A conflict whose text does not parse becomes a null, so the array keeps one element for each
// conflict.
json::Value conflicts_json(const std::vector<Conflict>& conflicts) {
  json::Value arr = json::Value::array();
  for (const auto& c : conflicts) {
    auto v = json::parse(conflict_json(c));
    arr.push(v ? std::move(*v) : json::Value());
  }
  return arr;
}

json::Value strings_json(const std::vector<std::string>& items) {
  json::Value arr = json::Value::array();
  for (const auto& s : items) arr.push(s);
  return arr;
}

// Ends the transaction and hands on the error that caused it. The rollback's own result is dropped
// so that it cannot hide that reason.
template <class T>
db::ApiResult<T> fail(sql::Tx& tx, ApiError e) {
  (void)tx.rollback();
  return std::unexpected(std::move(e));
}

}  // namespace

json::Value to_json(const LandResult& r) {
  json::Value v = json::Value::object();
  v.set("seq", r.seq);
  v.set("tree", hash::to_hex(r.tree));
  json::Value landed = json::Value::array();
  for (const auto& l : r.landed) {
    json::Value e = json::Value::object();
    e.set("id", l.id.to_string());
    e.set("title", l.title);
    e.set("owner", l.owner);
    landed.push(std::move(e));
  }
  v.set("landed", std::move(landed));
  v.set("files_changed", r.files_changed);
  v.set("rebased", r.rebased);
  json::Value nc = json::Value::array();
  for (const auto& id : r.newly_conflicted) nc.push(id.to_string());
  v.set("newly_conflicted", std::move(nc));
  json::Value tasks = json::Value::array();
  for (const auto& t : r.tasks_completed) tasks.push(ops::to_json(t));
  v.set("tasks_completed", std::move(tasks));
  return v;
}

// Fills in only the path and the two sides; ops and renamed_from stay empty.
db::ApiResult<std::vector<FileChange>> tree_changes(const Store& store, const Hash& from, const Hash& to) {
  auto diff = object::diff_trees(store, from, to, {});
  if (!diff) return std::unexpected(api::from_store_error(diff.error()));
  std::vector<FileChange> out;
  for (const auto& d : *diff) {
    FileChange c;
    c.path = d.path;
    c.old = d.old;
    c.new_ = d.new_;
    out.push_back(std::move(c));
  }
  return out;
}

// Puts each row behind the one it builds on, and otherwise keeps the order of creation. Each pass
// places the rows whose `after` is placed already or is not in the list. With A, B, C created in
// that order, A after C and C after B, the first pass places B and C, the second A.
std::vector<db::ChangesetRow> order_by_after(std::vector<db::ChangesetRow> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.created_at < b.created_at; });
  std::set<Uuid> ids, placed;
  for (const auto& r : rows) ids.insert(r.id);
  std::vector<db::ChangesetRow> out, remaining = std::move(rows);
  while (!remaining.empty()) {
    std::vector<db::ChangesetRow> waiting;
    size_t before = remaining.size();
    for (auto& r : remaining) {
      if (r.after && ids.contains(*r.after) && !placed.contains(*r.after)) {
        waiting.push_back(std::move(r));
      } else {
        placed.insert(r.id);
        out.push_back(std::move(r));
      }
    }
    // A pass that places nothing means the rest wait on one another in a circle. They are added as
    // they stand, so no row is lost and the loop ends.
    if (waiting.size() == before) {
      for (auto& r : waiting) out.push_back(std::move(r));
      break;
    }
    remaining = std::move(waiting);
  }
  return out;
}

// Collects the named changesets, then the topic's, then whatever those build on. A changeset can
// turn up more than once, for instance when it is named and also in the topic; land_changesets
// removes the repeats.
db::ApiResult<LandPlan> resolve_land_request(sql::Conn& conn, const db::Caller& caller,
                                             const db::ProjectAccess& access, const LandRequest& req) {
  LandPlan plan;
  for (const auto& id : req.changesets) {
    auto row = TROV_TRY(db::find_changeset(conn, caller, access, id.to_string()));
    // A version is checked only for changesets the request gives one for. If the caller looked at
    // version 3 and the row is now at 4, the land is refused and the hint shows how to compare the
    // two.
    if (auto it = req.versions.find(row.id); it != req.versions.end() && it->second != row.version) {
      std::string s = short_id(row.id);
      return std::unexpected(db::refusal(
          409, "version_moved", fmt::format("{} is at version {}, not {}", s, row.version, it->second),
          fmt::format("see what changed with `trov show {}/{}..{}`, then land `{}/{}`", s, it->second, row.version, s,
                      row.version)));
    }
    plan.push_back(std::move(row));
  }
  if (req.topic) {
    auto topic = TROV_TRY(db::resolve_topic(conn, access.project_id, *req.topic));
    if (!topic) return std::unexpected(db::refusal(404, "not_found", fmt::format("no topic {}", *req.topic)));
    auto rows = TROV_TRY(db::api(db::query_changesets_with_content(
        conn, "WHERE c.project_id = ?1 AND c.topic_id = ?2 AND c.state IN ('active', 'conflicted')",
        {sql::Value::integer(access.project_id), sql::Value::text(topic->id.to_string())})));
    auto na = TROV_TRY(db::api(db::load_namespace_access(conn, access, caller)));
    std::vector<db::ChangesetRow> kept;
    for (auto& r : rows) {
      // A user id of 0 never counts as the owner. Rows in a namespace the caller has no access to
      // are dropped here without an error; if the topic must land together, land_changesets then
      // finds them missing and refuses.
      bool own = caller.user_id != 0 && caller.user_id == r.owner_id;
      if (own || db::namespace_access_level(na, r.namespace_) != db::NsAccess::None) kept.push_back(std::move(r));
    }
    // The loader has already brought active rows to the tip.
    kept = TROV_TRY(projection::project_changesets(conn, std::move(kept)));
    // Checked after the filter, so a topic whose changesets are all hidden gets the same answer as
    // an empty one.
    if (kept.empty())
      return std::unexpected(
          db::refusal(404, "not_found", fmt::format("no changesets in flight in topic {}", topic->name)));
    for (auto& r : kept) plan.push_back(std::move(r));
  }
  // Gathered apart from plan, because adding to plan while looping over it could invalidate the
  // loop's iterators.
  std::vector<db::ChangesetRow> below;
  for (const auto& row : plan) {
    auto chain = TROV_TRY(load_after_chain(conn, row.after));
    for (const auto& c : chain) {
      // The chain was loaded without the caller, so each member is looked up again with the
      // caller's rights. The refusal names the changeset being landed and not the one that is
      // hidden.
      auto found = db::find_changeset(conn, caller, access, c.id.to_string());
      if (!found)
        return std::unexpected(db::refusal(
            403, "forbidden", fmt::format("{} builds on a changeset you cannot see", short_id(row.id))));
      below.push_back(std::move(*found));
    }
  }
  for (auto& r : below) plan.push_back(std::move(r));
  return plan;
}

// Lays the items over the tip one after another, with acc holding the result so far for each path.
// An item with conflicts adds nothing to acc, and later items are still tried, so one call reports
// the conflicts of several items. The changes are therefore complete only when the conflicts are
// empty.
CoreResult<RebaseResult> rebase_together(const Store& store, const Hash& tip_tree,
                                         const std::vector<LabeledChanges>& items) {
  std::map<std::string, FileChange> acc;
  std::vector<Conflict> conflicts;
  object::TreeMemo memo(store);
  for (const auto& item : items) {
    EntryLookup lookup = [&](const std::string& path) -> CoreResult<std::optional<FileRef>> {
      // A path that an earlier item deleted is found here with an empty new_, which means no file.
      // Asking the tip instead would bring the deleted file back.
      if (auto it = acc.find(path); it != acc.end()) return it->second.new_;
      return memo.entry_at_path(tip_tree, path);
    };
    auto r = TROV_TRY(
        changeset::rebase_changes(store, item.changes, lookup, MergeLabels{item.label, "base", "tip with earlier changesets"}));
    if (!r.conflicts.empty()) {
      conflicts.insert(conflicts.end(), r.conflicts.begin(), r.conflicts.end());
      continue;
    }
    for (auto& c : r.changes) {
      auto it = acc.find(c.path);
      if (it == acc.end()) {
        acc.emplace(c.path, std::move(c));
        continue;
      }
      // The old side stays the first item's while the new side is replaced, so the change spans
      // both: X to Y followed by Y to Z becomes X to Z. Operations are joined without repeats, and
      // a later rename source replaces an earlier one.
      FileChange& a = it->second;
      a.new_ = c.new_;
      for (const auto& op : c.ops)
        if (std::find(a.ops.begin(), a.ops.end(), op) == a.ops.end()) a.ops.push_back(op);
      if (c.renamed_from) a.renamed_from = c.renamed_from;
    }
  }
  RebaseResult out;
  for (auto& [_, c] : acc) out.changes.push_back(std::move(c));
  out.conflicts = std::move(conflicts);
  return out;
}

db::ApiResult<std::vector<std::string>> rule_need_hints(sql::Conn& conn, const db::ProjectAccess& access,
                                                        const db::ChangesetRow& row) {
  auto needs = TROV_TRY(rule_needs(conn, access, row));
  std::vector<std::string> out;
  for (auto& n : needs) out.push_back(std::move(n.hint));
  return out;
}

// Writes the revision's rows: the land, the mainline row, and one row for each changed path. It
// must run in the caller's transaction, since a failure in the middle returns without undoing the
// earlier inserts.
db::ApiResult<void> record_land(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                                int64_t seq, const Hash& tree, const std::vector<FileChange>& changes,
                                const std::vector<std::string>& changeset_ids, const std::optional<json::Value>& queued_by,
                                const std::string& created_at) {
  std::string ids = json::to_string(strings_json(changeset_ids));
  sql::Value qb = queued_by ? sql::Value::text(json::to_string(*queued_by)) : sql::Value();
  // The land goes in first, because the mainline row stores its id.
  int64_t land_id = TROV_TRY(db::api(sql::query_row(
      conn,
      "INSERT INTO lands (project_id, seq, user_id, persona_id, changesets, queued_by, created_at) VALUES (?1, ?2, "
      "?3, ?4, ?5, ?6, ?7) RETURNING id",
      {access.project_id, seq, caller.user_id, caller.persona_id, ids, std::move(qb), created_at}, sql::decode_i64)));
  TROV_TRY(db::api(conn.execute(
      "INSERT INTO mainline (project_id, seq, tree, land_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
      {access.project_id, seq, sql::blob(tree), land_id, created_at})));
  for (const auto& c : changes) {
    // An added file has a null old_blob and a deleted one a null new_blob.
    sql::Value old_blob = c.old ? sql::blob(c.old->blob) : sql::Value();
    sql::Value new_blob = c.new_ ? sql::blob(c.new_->blob) : sql::Value();
    TROV_TRY(db::api(conn.execute(
        "INSERT INTO mainline_changes (project_id, seq, path, old_blob, new_blob) VALUES (?1, ?2, ?3, ?4, ?5)",
        {access.project_id, seq, c.path, std::move(old_blob), std::move(new_blob)})));
  }
  db::ConnObjects objects(conn);
  for (const auto& c : changes) {
    // A delta needs two blobs, so added and deleted files are passed over.
    if (!c.old || !c.new_) continue;
    auto r = db::deltify_blob(objects, access.project_id, c.new_->blob, c.old->blob);
    if (!r) return std::unexpected(api::from_store_error(r.error()));
  }
  return {};
}

// Brings the active changesets that a new revision may affect to the new tip. These are the ones
// that touch a changed path and, step by step, those built on them or on a changeset in left_out.
// Rows whose edits lie apart from the revision's are deferred; the others are projected now and
// may turn conflicted. Changesets outside this set are not loaded.
db::ApiResult<RefreshResult> refresh_in_flight(sql::Conn& conn, const Store& store, const db::ProjectAccess& access,
                                               const Hash& old_tree, const Hash& new_tree, int64_t seq,
                                               const std::vector<FileChange>& changes, const std::set<Uuid>& left_out,
                                               std::vector<EdgeUpdate> edges) {
  std::set<std::string> paths;
  for (const auto& c : changes) paths.insert(c.path);
  std::set<Uuid> affected;
  {
    auto st = TROV_TRY(db::api(conn.prepare(
        "SELECT p.changeset_id FROM changeset_paths p JOIN changesets c ON c.id = p.changeset_id WHERE p.project_id = "
        "?1 AND p.path = ?2 AND c.state = 'active'")));
    for (const auto& p : paths) {
      auto rows = TROV_TRY(db::api(st.query_map({access.project_id, p}, sql::decode_text)));
      auto ids = TROV_TRY(db::api(rows.collect()));
      for (auto& t : ids)
        if (auto u = Uuid::parse(t)) affected.insert(*u);
    }
  }
  // The search also starts from left_out. If L lands, M builds on L and N on M, the first round
  // finds M and the second N, even when neither touches a changed path. `seen` keeps a circle of
  // `after` links from looping for ever.
  std::set<Uuid> seen;
  std::vector<Uuid> frontier;
  for (const auto& id : left_out)
    if (seen.insert(id).second) frontier.push_back(id);
  for (const auto& id : affected)
    if (seen.insert(id).second) frontier.push_back(id);
  while (!frontier.empty()) {
    std::vector<Uuid> next;
    // Groups of 100 bound the number of parameters in a statement: 250 ids take three queries. The
    // project id is an integer written into the text, so the placeholders can start at 1.
    for (size_t start = 0; start < frontier.size(); start += 100) {
      size_t end = std::min(frontier.size(), start + 100);
      std::vector<sql::Value> values;
      for (size_t i = start; i < end; ++i) values.push_back(sql::Value::text(frontier[i].to_string()));
      std::string list = sql::join_list(sql::placeholders_inclusive(1, end - start));
      auto ids = TROV_TRY(db::api(db::query_all<std::string>(
          conn,
          fmt::format("SELECT id FROM changesets WHERE project_id = {} AND state = 'active' AND after IN ({})",
                      access.project_id, list),
          std::move(values), sql::decode_text)));
      for (auto& t : ids) {
        auto u = Uuid::parse(t);
        if (!u || !seen.insert(*u).second) continue;
        affected.insert(*u);
        next.push_back(*u);
      }
    }
    frontier = std::move(next);
  }
  std::vector<Uuid> to_load;
  // The changesets in left_out served only as starting points and are not refreshed themselves.
  for (const auto& id : affected)
    if (!left_out.contains(id)) to_load.push_back(id);
  RefreshResult result;
  if (to_load.empty()) {
    // With nothing to refresh, the edges the caller passed in still need their update.
    TROV_TRY(conflicts::update_edges(conn, store, access.project_id, edges, {}));
    return result;
  }
  // A land passes the old tip plus one as seq, so seq - 1 is the revision that old_tree belongs
  // to.
  auto rows = TROV_TRY(db::api(db::load_changesets_by_ids_at(conn, to_load, seq - 1)));
  // Parents come first, so a changeset is projected after the one it builds on.
  rows = order_by_after(std::move(rows));
  auto deferrable = TROV_TRY(conflicts::deferrable_changesets(conn, store, access.project_id, old_tree, changes, rows));
  std::vector<db::ChangesetRow> kept;
  for (auto& row : rows) {
    if (deferrable.contains(row.id)) {
      // Only the paths shared with the revision are re-examined for a deferred row.
      std::set<std::string> touched;
      for (const auto& c : row.changes)
        if (paths.contains(c.path)) touched.insert(c.path);
      edges.push_back({row.id, std::move(touched)});
      // Keeps the revision the content was last anchored to. A row at base 10 with no stale_seq
      // goes on with stale_seq 10 and base 11 when revision 11 lands; one that has a stale_seq
      // keeps it. Only the loaded row changes here, for update_edges below.
      if (!row.stale_seq) row.stale_seq = row.base_seq;
      row.base_seq = seq;
      kept.push_back(std::move(row));
      continue;
    }
    bool conflicted = TROV_TRY(project_onto_tip(conn, store, new_tree, seq, row, edges));
    if (conflicted) result.newly_conflicted.push_back(row.id);
  }
  TROV_TRY(conflicts::update_edges(conn, store, access.project_id, edges, kept));
  // Counts the deferred rows along with the projected ones.
  result.rebased = rows.size();
  return result;
}

// Takes over the open transaction and ends it on either outcome. The work sits in a lambda so that
// every early return inside it, refusals and failed statements alike, arrives at the one place
// that rolls back. `queued` is empty for a direct land; otherwise it says who queued which
// changeset.
db::ApiResult<LandResult> land_changesets(sql::Conn& conn, sql::Tx tx, const db::Caller& caller,
                                          const db::ProjectAccess& access, LandPlan plan,
                                          const std::vector<QueuedBy>& queued) {
  auto r = [&]() -> db::ApiResult<LandResult> {
    cache::ConnCache cache(conn, access.project_id);
    const Store& store = cache.store();
    // Sorting by id only brings repeats together for unique; order_by_after sets the landing order
    // afterwards.
    std::stable_sort(plan.begin(), plan.end(), [](auto& a, auto& b) { return a.id < b.id; });
    plan.erase(std::unique(plan.begin(), plan.end(), [](auto& a, auto& b) { return a.id == b.id; }), plan.end());
    // Projection comes before the checks, because it can change a row's state and base, which they
    // read.
    for (auto& row : plan) row = TROV_TRY(projection::project_cached(conn, store, std::move(row)));
    auto rows = order_by_after(std::move(plan));
    if (rows.empty())
      return std::unexpected(db::refusal(400, "bad_request", "nothing to land", "name changesets or use --topic"));
    std::set<Uuid> landing;
    std::set<Uuid> topics;
    for (const auto& row : rows) {
      landing.insert(row.id);
      if (row.topic_id) topics.insert(*row.topic_id);
    }
    for (const auto& topic : topics) {
      auto t = db::api(sql::query_row(conn, "SELECT name, land_together FROM topics WHERE id = ?1", topic.to_string(),
                                      [](const sql::Row& r) -> sql::DbResult<std::pair<std::string, bool>> {
                                        return std::pair{TROV_TRY(r.get_string(0)), TROV_TRY(r.get_bool(1))};
                                      }));
      if (!t) {
        // A topic that no longer exists sets no rule and is skipped. It is recognised by the text
        // of the error, so this must stay in step with that wording.
        if (t.error().message.find("query returned no rows") != std::string::npos) continue;
        return std::unexpected(t.error());
      }
      if (!t->second) continue;
      auto ids = TROV_TRY(db::api(db::query_all<std::string>(
          conn, "SELECT id FROM changesets WHERE project_id = ?1 AND topic_id = ?2 AND state IN ('active', 'conflicted')",
          {access.project_id, topic.to_string()}, sql::decode_text)));
      // If a topic that lands together has three changesets in flight and two are landing, the
      // land is refused and the third is listed.
      std::vector<std::string> missing;
      for (auto& id : ids)
        if (auto u = Uuid::parse(id); u && !landing.contains(*u)) missing.push_back(short_id(*u));
      if (!missing.empty())
        return std::unexpected(db::refusal(
            409, "not_ready",
            fmt::format("topic {} ({}) lands together; {} more changeset(s) are in it", t->first, short_id(topic),
                        missing.size()),
            fmt::format("land the whole topic with `trov land --topic {}`", short_id(topic)), strings_json(missing)));
    }
    for (const auto& topic : topics) {
      for (auto& [tid, name, members] : TROV_TRY(earlier_topics(conn, access.project_id, topic))) {
        std::vector<std::string> missing;
        for (const auto& m : members)
          if (!landing.contains(m)) missing.push_back(short_id(m));
        // An earlier topic does not stand in the way when all its listed members are part of this
        // same land.
        if (missing.empty()) continue;
        auto own = sql::query_row(conn, "SELECT name FROM topics WHERE id = ?1", topic.to_string(), sql::decode_text);
        std::string own_name;
        if (own) own_name = *own;
        else if (own.error().kind() != sql::DbError::Kind::QueryReturnedNoRows)
          return std::unexpected(db::internal(std::move(own).error()));
        return std::unexpected(db::refusal(
            409, "waiting",
            fmt::format("topic {} lands after topic {}, which has {} changeset(s) in flight", own_name, name,
                        missing.size()),
            fmt::format("land topic {} first (`trov land --topic {}`)", name, short_id(tid)), strings_json(missing)));
      }
    }
    auto tip = TROV_TRY(db::api(db::mainline_tip(conn, access.project_id)));
    for (const auto& row : rows) {
      std::string s = short_id(row.id);
      // The state is looked at before the base, so a changeset that has landed is reported as
      // landed and not as stale.
      switch (row.state) {
        case ChangesetState::Landed:
          return std::unexpected(db::refusal(409, "landed", fmt::format("changeset {} already landed", s)));
        case ChangesetState::Archived:
          return std::unexpected(db::refusal(409, "archived", fmt::format("changeset {} is archived", s)));
        case ChangesetState::Conflicted:
          return std::unexpected(db::refusal(409, "conflicted",
                                             fmt::format("changeset {} ({}) conflicts with the tip", s, row.title),
                                             "run `trov sync`, fix the conflict markers, then `trov record`",
                                             conflicts_json(row.conflicts)));
        case ChangesetState::Active: break;
      }
      // The merge below starts from the tip's tree, so changes anchored to another revision must
      // not reach it.
      if (row.base_seq != tip.seq)
        return std::unexpected(db::refusal(409, "stale", fmt::format("changeset {} is not anchored to the tip", s)));
      if (row.changes.empty())
        return std::unexpected(db::refusal(400, "bad_request", fmt::format("changeset {} has no changes", s)));
      // Only the first changeset that is not ready is reported, with all its hints joined by "; ".
      auto hints = TROV_TRY(rule_need_hints(conn, access, row));
      if (!hints.empty()) {
        std::string joined;
        for (const auto& h : hints) joined += (joined.empty() ? "" : "; ") + h;
        return std::unexpected(db::refusal(
            409, "not_ready", fmt::format("changeset {} v{} is not ready: {}", s, row.version, joined),
            fmt::format("`trov ready {}` shows what is missing; `trov land --queue` lands it once ready", s),
            strings_json(hints)));
      }
    }
    // Rows that each fit the tip can still clash with one another, so they are merged in landing
    // order. The label names the changeset as one side of the merge.
    std::vector<LabeledChanges> items;
    for (const auto& row : rows) items.push_back({fmt::format("changeset {}", short_id(row.id)), row.changes});
    auto merged = rebase_together(store, tip.tree, items);
    if (!merged) return std::unexpected(api::from_store_error(merged.error()));
    if (!merged->conflicts.empty())
      return std::unexpected(db::refusal(409, "conflicted", "these changesets conflict with each other",
                                         "land them one at a time and resolve the conflict in between",
                                         conflicts_json(merged->conflicts)));
    ChangeMap map;
    // A deleted file goes in with an empty value, which is how the tree update learns to remove
    // it.
    for (const auto& c : merged->changes) map[c.path] = c.new_;
    auto tree = object::update_tree(store, tip.tree, map);
    if (!tree) return std::unexpected(db::refusal(409, "conflicted", tree.error().display()));
    // One timestamp serves the land, the revision and the landed changesets, so their times agree
    // exactly.
    std::string now = format_now_rfc3339();
    int64_t seq = tip.seq + 1;
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.id.to_string());
    std::optional<json::Value> queued_by;
    // For a direct land queued_by stays unset: the lands row then holds a null and the event has
    // no such key.
    if (!queued.empty()) {
      json::Value arr = json::Value::array();
      for (const auto& q : queued) {
        json::Value e = json::Value::object();
        e.set("changeset", q.changeset.to_string());
        e.set("persona", q.caller.persona);
        e.set("persona_id", q.caller.persona_id);
        e.set("user", q.caller.user);
        e.set("user_id", q.caller.user_id);
        arr.push(std::move(e));
      }
      queued_by = std::move(arr);
    }
    TROV_TRY(record_land(conn, caller, access, seq, *tree, merged->changes, ids, queued_by, now));
    // Also writes back the base and stale revision from the projected row. This comes before the
    // refresh, whose queries pick active rows and so no longer match these.
    for (const auto& row : rows)
      TROV_TRY(db::api(conn.execute(
          "UPDATE changesets SET state = 'landed', landed_seq = ?2, updated_at = ?3, draft = 0, base_seq = ?4, "
          "stale_seq = ?5 WHERE id = ?1",
          {row.id.to_string(), seq, now, row.base_seq, row.stale_seq})));
    std::vector<EdgeUpdate> edges;
    // No path set means all paths: a landed changeset leaves flight, so each of its edges must be
    // looked at again.
    for (const auto& row : rows) edges.push_back({row.id, std::nullopt});
    auto refreshed =
        TROV_TRY(refresh_in_flight(conn, store, access, tip.tree, *tree, seq, merged->changes, landing, edges));
    json::Value detail = json::Value::object();
    detail.set("changesets", strings_json(ids));
    if (queued_by) detail.set("queued_by", *queued_by);
    detail.set("seq", seq);
    TROV_TRY(db::api(db::insert_event(conn, caller, access.project_id, "land", std::move(detail))));
    TROV_TRY(refs::record_ref_set(conn, caller, access.project_id, tip.seq, seq, *tree, false, std::nullopt));
    LandResult result;
    result.seq = seq;
    result.tree = *tree;
    result.files_changed = merged->changes.size();
    result.rebased = refreshed.rebased;
    result.newly_conflicted = std::move(refreshed.newly_conflicted);
    for (const auto& row : rows) {
      result.landed.push_back({row.id, row.title, row.owner});
      // Tasks are completed in the name of whoever queued the changeset, and of the caller when
      // nobody did.
      const db::Caller* actor = &caller;
      for (const auto& q : queued)
        if (q.changeset == row.id) actor = &q.caller;
      auto done = TROV_TRY(tasks::complete_linked_tasks(conn, *actor, access.project_id, {{row.id, row.title}}, seq));
      result.tasks_completed.insert(result.tasks_completed.end(), done.begin(), done.end());
    }
    return result;
  }();
  if (!r) return fail<LandResult>(tx, std::move(r).error());
  // The result counts only once the commit succeeds; a failed commit is returned as an internal
  // error even though all the steps before it worked.
  if (auto c = tx.commit(); !c) return std::unexpected(db::internal(std::move(c).error()));
  return r;
}

// The ability is checked before the transaction begins, so that refusal has nothing to roll back.
// The plan is resolved inside it, so the versions compared there and the rows that land belong to
// the same transaction.
db::ApiResult<LandResult> land(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                               LandRequest req) {
  TROV_TRY(db::require_ability(access, caller, Ability::Land));
  auto tx = TROV_TRY(db::api(conn.begin()));
  auto plan = resolve_land_request(conn, caller, access, req);
  if (!plan) return fail<LandResult>(tx, std::move(plan).error());
  return land_changesets(conn, std::move(tx), caller, access, std::move(*plan), {});
}

db::ApiResult<LandResult> land_request(sql::Conn& conn, const db::Caller& caller, const std::string& project,
                                       LandRequest req) {
  auto access = TROV_TRY(db::project_for_ability(conn, caller, project, Ability::Land));
  // The land has committed when this returns, so the queue run below starts from the new tip. A
  // refused land returns here and does not run the queue.
  auto result = TROV_TRY(land(conn, caller, access, std::move(req)));
  // The queue's outcome never changes the land's answer; on PostgreSQL it
  // runs in a savepoint of its own so that a failed statement of it does
  // not undo the land either.
  (void)conn.attempt([&] { return process_land_queue(conn, access.project_id); });
  return result;
}

// Runs the whole request, the queue included, on a connection that run_blocking supplies.
db::ApiResult<LandResult> land_request(const sql::Db& db, const sql::StopContext& stop, const db::Caller& caller,
                                       const std::string& project, LandRequest req) {
  return sql::run_blocking(db, stop, false, [&](sql::Conn& conn) { return land_request(conn, caller, project, req); });
}

}  // namespace trov::ops
