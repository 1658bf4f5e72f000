/*
 * Takes landed revisions back out of the mainline, inside one transaction. unland_lands turns the
 * requested names into a sorted set of revisions, refuses those that cannot be undone or that
 * later lands build on, then picks one of two ways. A run of revisions ending at the tip goes to
 * reset_mainline; otherwise revert_lands computes a new tree, which is recorded as the next
 * revision, and reactivate_changesets puts the undone changesets back in flight. Both ways write
 * the unlands rows that unlanded_by reads later to refuse a second undo.
 */
#include "server/land/unland.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "core/file_change_json.h"
#include "core/tree_walk.h"
#include "server/db/events.h"
#include "server/db/rows.h"
#include "server/land/projection.h"
#include "server/land/reset.h"
#include "server/store/conn_store.h"
#include "server/store/transfer.h"

namespace trov::unland {

namespace {


// The first character is dropped unchecked, so the caller must already know it is "@". "@12" and
// "@+12" give 12, while "@", "@-1" and "@1x" give nothing. "@0" parses and is refused later by the
// range check.
std::optional<int64_t> parse_revision(const std::string& text) {
  std::string digits = text.substr(1);
  if (digits.starts_with("+")) digits = digits.substr(1);
  if (digits.empty() || digits.size() > 19 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return std::nullopt;
  return std::stoll(digits);
}

// A plan made at @40 is refused once the tip is @42, because its lands and conflicts were worked
// out against another tree. Only the revert path calls this; the reset path hands expect_tip to
// reset_mainline.
db::ApiResult<void> check_expect_tip(std::optional<int64_t> expect, int64_t tip) {
  if (!expect)
    return std::unexpected(db::bad_request("undoing lands must name the tip it was planned against (expect_tip)",
                                           "look first with a dry run (`dry_run: true`), then confirm with that tip"));
  if (*expect != tip)
    return std::unexpected(db::refusal(409, "tip_moved",
                                       fmt::format("the tip moved from @{} to @{} since this was planned", *expect, tip),
                                       "look again at what undoing them would do, then confirm"));
  return {};
}

// Writes one unlands row per undone land, with land_seq the revision undone and seq the one that
// undid it, then a single event covering them all.
db::ApiResult<void> record_unlands(sql::Conn& conn, const db::Caller& caller, int64_t project, int64_t seq,
                                   const std::vector<int64_t>& lands, const std::vector<ops::LandedRef>& changesets,
                                   const std::string& reason) {
  for (int64_t land : lands)
    TROV_TRY(db::api(conn.execute("INSERT INTO unlands (project_id, land_seq, seq, reason) VALUES (?1, ?2, ?3, ?4)",
                                  {project, land, seq, reason})));
  json::Value detail = json::Value::object();
  json::Value ids = json::Value::array();
  for (const auto& c : changesets) ids.push(c.id.to_string());
  detail.set("changesets", std::move(ids));
  json::Value ls = json::Value::array();
  for (int64_t l : lands) ls.push(l);
  detail.set("lands", std::move(ls));
  detail.set("reason", reason);
  detail.set("seq", seq);
  return db::api(db::insert_event(conn, caller, project, "unland", std::move(detail)));
}

}  // namespace

// The query reports a missing row as an error; here it only means the land was not undone, so it
// becomes an empty optional.
db::ApiResult<std::optional<int64_t>> unlanded_by(sql::Conn& conn, int64_t project_id, int64_t seq) {
  auto r = sql::query_row(conn, "SELECT seq FROM unlands WHERE project_id = ?1 AND land_seq = ?2", {project_id, seq},
                          sql::decode_i64);
  if (r) return std::optional<int64_t>(*r);
  if (r.error().kind() == sql::DbError::Kind::QueryReturnedNoRows) return std::optional<int64_t>();
  return std::unexpected(db::internal(std::move(r).error()));
}

// Empty when the revision has no land, or when its stored list is null or not a JSON array.
// unland_lands takes an empty answer to mean there is nothing to undo.
db::ApiResult<std::vector<Uuid>> landed_changesets_of(sql::Conn& conn, int64_t project_id, int64_t seq) {
  auto text = sql::query_row(
      conn, "SELECT l.changesets FROM mainline m JOIN lands l ON l.id = m.land_id WHERE m.project_id = ?1 AND m.seq = ?2",
      {project_id, seq}, sql::decode_opt_text);
  std::vector<Uuid> out;
  if (!text) {
    if (text.error().kind() == sql::DbError::Kind::QueryReturnedNoRows) return out;
    return std::unexpected(db::internal(std::move(text).error()));
  }
  if (!*text) return out;
  auto arr = json::parse(**text);
  if (!arr || !arr->as_array()) return out;
  for (const auto& v : *arr->as_array()) {
    auto* s = v.as_string();
    if (!s) continue;
    // The stored list says what landed then, so each id is checked against its present state. A
    // changeset that landed in @12, was undone and landed again in @20 counts for 20 and no longer
    // for 12.
    auto landed = sql::query_row(conn, "SELECT landed_seq FROM changesets WHERE id = ?1 AND state = 'landed'", *s,
                                 sql::decode_opt_i64);
    if (!landed) {
      if (landed.error().kind() == sql::DbError::Kind::QueryReturnedNoRows) continue;
      return std::unexpected(db::internal(std::move(landed).error()));
    }
    auto id = Uuid::parse(*s);
    if (*landed == seq && id) out.push_back(*id);
  }
  return out;
}

// Builds the inverse of each land and applies them together to the tip, so later work in other
// files is kept. Each land must be at least 1, since the tree before it is read at land - 1.
// Nothing is recorded here; the caller does that with the returned tree.
db::ApiResult<Hash> revert_lands(sql::Conn& conn, const Store& store, int64_t project_id, const Hash& tip_tree,
                                 const std::vector<int64_t>& lands) {
  std::vector<LabeledChanges> items;
  // Lands 5 and 8 give the change from @8 to @7 first, then the one from @5 to @4.
  for (auto it = lands.rbegin(); it != lands.rend(); ++it) {
    auto before = TROV_TRY(db::mainline_tree_at(conn, project_id, *it - 1));
    auto after = TROV_TRY(db::mainline_tree_at(conn, project_id, *it));
    items.push_back({fmt::format("undoing @{}", *it), TROV_TRY(ops::tree_changes(store, after, before))});
  }
  auto merged = ops::rebase_together(store, tip_tree, items);
  if (!merged) return std::unexpected(api::from_store_error(merged.error()));
  if (!merged->conflicts.empty()) {
    std::string paths;
    json::Value detail = json::Value::array();
    for (const auto& c : merged->conflicts) {
      paths += (paths.empty() ? "" : ", ") + c.path;
      // A conflict whose JSON does not parse still gets an entry, so detail keeps one element per
      // conflict.
      auto v = json::parse(conflict_json(c));
      detail.push(v ? std::move(*v) : json::Value());
    }
    return std::unexpected(
        db::refusal(409, "conflicted", fmt::format("undoing these lands conflicts with what landed after them, in {}", paths),
                    "undo the later lands that touch those files too, or land a fix instead", std::move(detail)));
  }
  ChangeMap map;
  for (const auto& c : merged->changes) map[c.path] = c.new_;
  auto tree = object::update_tree(store, tip_tree, map);
  if (!tree) return std::unexpected(db::refusal(409, "conflicted", tree.error().display()));
  return *tree;
}

// Returns the conflicted changesets of both sorts: the undone ones that do not fit the new tree,
// and others in flight that the new revision put in conflict.
db::ApiResult<std::vector<Uuid>> reactivate_changesets(sql::Conn& conn, const Store& store,
                                                       const db::ProjectAccess& access, const Hash& old_tree,
                                                       const Hash& new_tree, int64_t seq,
                                                       const std::vector<FileChange>& changes,
                                                       const std::vector<Uuid>& ids, const std::string& now) {
  // All rows are reset before the first is loaded below, so no undone changeset is projected while
  // it or another in the list is still marked as landed.
  for (const auto& id : ids)
    TROV_TRY(db::api(conn.execute(
        "UPDATE changesets SET state = 'active', landed_seq = NULL, queued = 0, stale_seq = NULL, updated_at = ?2 "
        "WHERE id = ?1",
        {id.to_string(), now})));
  std::vector<Uuid> conflicted;
  std::vector<ops::EdgeUpdate> edges;
  for (const auto& id : ids) {
    auto row = TROV_TRY(db::api(db::load_changeset(conn, id)));
    if (!row) continue;
    auto projected = TROV_TRY(projection::project_changeset(conn, std::move(*row)));
    if (TROV_TRY(ops::project_onto_tip(conn, store, new_tree, seq, projected, edges))) conflicted.push_back(id);
  }
  std::set<Uuid> left_out(ids.begin(), ids.end());
  // Edge updates the projections made for the undone changesets are dropped and replaced by one
  // empty update per id; those for other changesets stay.
  std::erase_if(edges, [&](const ops::EdgeUpdate& e) { return left_out.contains(e.changeset); });
  for (const auto& id : ids) edges.push_back({id, std::nullopt});
  auto refreshed = TROV_TRY(ops::refresh_in_flight(conn, store, access, old_tree, new_tree, seq, changes, left_out, edges));
  conflicted.insert(conflicted.end(), refreshed.newly_conflicted.begin(), refreshed.newly_conflicted.end());
  return conflicted;
}

db::ApiResult<UnlandResult> unland_lands(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                                         const UnlandRequest& req) {
  if (access.role < Role::Admin)
    return std::unexpected(db::refusal(403, "forbidden", "only project admins can undo lands"));
  auto tx = TROV_TRY(db::api(conn.begin()));
  // Tells a real undo from a dry run, as both return a result without error. It is set only after
  // the last write and read have succeeded.
  bool performed = false;
  auto body = [&]() -> db::ApiResult<UnlandResult> {
    int64_t project = access.project_id;
    auto tip = TROV_TRY(db::api(db::mainline_tip(conn, project)));
    if (req.lands.empty())
      return std::unexpected(db::bad_request("name the lands to undo: revisions like @12, or changesets that landed"));
    // The set merges duplicates, such as "@12" and a changeset that landed in @12, and sorts
    // ascending. The code below relies on front being the oldest land and back the newest.
    std::set<int64_t> land_set;
    for (const auto& text : req.lands) {
      if (text.starts_with("@")) {
        auto r = parse_revision(text);
        if (!r) return std::unexpected(db::bad_request(fmt::format("{} is not a revision: write it like @12", text)));
        land_set.insert(*r);
        continue;
      }
      auto row = TROV_TRY(db::find_changeset(conn, caller, access, text));
      if (row.state != ChangesetState::Landed || !row.landed_seq)
        return std::unexpected(
            db::refusal(409, "not_landed", fmt::format("changeset {} has not landed", ops::short_id(row.id))));
      land_set.insert(*row.landed_seq);
    }
    std::vector<int64_t> lands(land_set.begin(), land_set.end());
    std::vector<Uuid> undone;
    for (int64_t r : lands) {
      // Revision 0 has no revision before it to go back to.
      if (r == 0 || r > tip.seq)
        return std::unexpected(db::refusal(404, "not_found", fmt::format("there is no revision @{} to undo", r)));
      if (auto a = TROV_TRY(reset::abandoned_by(conn, project, r)))
        return std::unexpected(db::refusal(409, "abandoned", fmt::format("@{} was abandoned by the reset in @{}", r, *a)));
      // Asked before the changesets are looked up: after an undo they are no longer landed here,
      // and the answer would be the vaguer "not a land".
      if (auto u = TROV_TRY(unlanded_by(conn, project, r)))
        return std::unexpected(
            db::refusal(409, "unlanded", fmt::format("the land in @{} was already undone in @{}", r, *u)));
      auto ids = TROV_TRY(landed_changesets_of(conn, project, r));
      if (ids.empty())
        return std::unexpected(db::refusal(
            409, "not_a_land", fmt::format("@{} is not a land: nothing landed in it to undo", r),
            "only revisions that landed changesets can be undone (`trov project reset` goes back past others)"));
      undone.insert(undone.end(), ids.begin(), ids.end());
    }
    std::set<Uuid> undone_set(undone.begin(), undone.end());
    // Later lands must not build on what would be undone.
    struct Link {
      std::string id, after;
      std::optional<int64_t> landed;
    };
    auto links = TROV_TRY(db::api(db::query_all<Link>(
        conn, "SELECT id, after, landed_seq FROM changesets WHERE project_id = ?1 AND state = 'landed' AND after IS NOT NULL",
        project, [](const sql::Row& r) -> sql::DbResult<Link> {
          return Link{TROV_TRY(r.get_string(0)), TROV_TRY(r.get_string(1)), TROV_TRY(r.get_opt_i64(2))};
        })));
    // Maps each landed changeset to the one it comes after and the revision it landed in.
    std::map<Uuid, std::pair<Uuid, int64_t>> chain;
    for (const auto& l : links) {
      auto id = Uuid::parse(l.id), after = Uuid::parse(l.after);
      if (id && after) chain[*id] = {*after, l.landed.value_or(0)};
    }
    std::set<int64_t> dependents;
    // Follows the after links from each remaining landed changeset until one being undone turns
    // up. With A in @5, B after A in @6 and C after B in @7, undoing only @5 gives dependents 6
    // and 7, though C names A only through B.
    for (const auto& [c, link] : chain) {
      if (undone_set.contains(c) || land_set.contains(link.second)) continue;
      Uuid x = c;
      std::set<Uuid> visited;
      while (true) {
        auto it = chain.find(x);
        if (it == chain.end()) break;
        const Uuid& a = it->second.first;
        if (undone_set.contains(a)) {
          dependents.insert(link.second);
          break;
        }
        // Ends the walk if the links form a loop, which would otherwise never finish.
        if (!visited.insert(x).second) break;
        x = a;
      }
    }
    if (!dependents.empty()) {
      std::vector<std::string> names;
      json::Value detail = json::Value::array();
      for (int64_t d : dependents) {
        names.push_back(fmt::format("@{}", d));
        detail.push(d);
      }
      std::string joined, anded;
      for (size_t i = 0; i < names.size(); ++i) {
        joined += (i ? ", " : "") + names[i];
        anded += (i ? " and " : "") + names[i];
      }
      return std::unexpected(db::refusal(409, "dependents",
                                         fmt::format("later lands build on what would be undone: {}", joined),
                                         fmt::format("undo {} too", anded), std::move(detail)));
    }
    // Called again after the writes, so the answer shows the log as the undo left it. A failure
    // there still rolls the whole undo back.
    auto entries = [&]() -> db::ApiResult<std::vector<ops::LogEntry>> {
      std::vector<ops::LogEntry> out;
      for (int64_t r : lands) {
        auto one = TROV_TRY(ops::mainline_log(conn, access, std::nullopt, r, 1));
        if (one.empty())
          return std::unexpected(db::refusal(409, "history_pending", fmt::format("@{} cannot be read yet", r)));
        out.push_back(std::move(one.front()));
      }
      return out;
    };
    UnlandResult result;
    result.tip = tip.seq;
    result.lands = TROV_TRY(entries());
    // Taken from the first read of the log, while the changesets still count as landed. An id
    // found in no entry is left out.
    for (const auto& id : undone)
      for (const auto& e : result.lands) {
        auto f = std::find_if(e.changesets.begin(), e.changesets.end(), [&](auto& c) { return c.id == id; });
        if (f != e.changesets.end()) {
          result.changesets.push_back(*f);
          break;
        }
      }
    // Counted before the undo, so the changesets about to come back are not in it.
    result.in_flight = TROV_TRY(db::api(sql::query_row(
        conn, "SELECT COUNT(*) FROM changesets WHERE project_id = ?1 AND state IN ('active', 'conflicted')", project,
        sql::decode_i64)));
    // With the tip at 12, lands 10, 11 and 12 span 12 - 10 + 1 = 3 revisions and there are 3 of
    // them, so a reset to @9 undoes them. Lands 10 and 12 leave a gap, and 10 and 11 stop short of
    // the tip, so both are reverted instead.
    bool contiguous = lands.back() == tip.seq && lands.back() - lands.front() + 1 == static_cast<int64_t>(lands.size());
    if (contiguous) {
      reset::ResetRequest rr{lands.front() - 1, req.expect_tip, req.dry_run, req.reason};
      auto reset = TROV_TRY(reset::reset_mainline(conn, caller, access, rr, undone));
      result.seq = reset.seq;
      result.reset_to = lands.front() - 1;
      result.tree = reset.tree;
      result.files_changed = reset.files_changed;
      result.refs_moved = reset.refs_moved;
      result.newly_conflicted = reset.newly_conflicted;
      // Without a new revision nothing is recorded, and performed stays false so the transaction
      // is rolled back.
      if (reset.seq) {
        TROV_TRY(record_unlands(conn, caller, project, *reset.seq, lands, result.changesets, req.reason));
        result.lands = TROV_TRY(entries());
        performed = true;
      }
      return result;
    }
    cache::ConnCache cache(conn, project);
    const Store& store = cache.store();
    result.tree = TROV_TRY(revert_lands(conn, store, project, tip.tree, lands));
    auto changes = TROV_TRY(ops::tree_changes(store, tip.tree, result.tree));
    result.files_changed = static_cast<int64_t>(changes.size());
    // Returns after the merge, so a dry run reports conflicts too, and before the tip check, so it
    // needs no expect_tip.
    if (req.dry_run) return result;
    TROV_TRY(check_expect_tip(req.expect_tip, tip.seq));
    std::string now = format_now_rfc3339();
    int64_t seq = tip.seq + 1;
    TROV_TRY(ops::record_land(conn, caller, access, seq, result.tree, changes, {}, std::nullopt, now));
    result.newly_conflicted =
        TROV_TRY(reactivate_changesets(conn, store, access, tip.tree, result.tree, seq, changes, undone, now));
    TROV_TRY(record_unlands(conn, caller, project, seq, lands, result.changesets, req.reason));
    TROV_TRY(refs::record_ref_set(conn, caller, project, tip.seq, seq, result.tree, false, std::nullopt));
    result.seq = seq;
    result.lands = TROV_TRY(entries());
    performed = true;
    return result;
  };
  // Every early return in body ends up here, so the choice between commit and rollback is made in
  // one place. A dry run's result is still returned after its rollback.
  auto r = body();
  if (!r || !performed) {
    (void)tx.rollback();
    return r;
  }
  if (auto c = tx.commit(); !c) return std::unexpected(db::internal(std::move(c).error()));
  return r;
}

db::ApiResult<UnlandResult> unland_lands(const sql::Db& db, const sql::StopContext& stop, const db::Caller& caller,
                                         const db::ProjectAccess& access, const UnlandRequest& req) {
  // The lambda passes a connection, which selects the overload above and not this one again.
  return sql::run_blocking(db, stop, false,
                           [&](sql::Conn& conn) { return unland_lands(conn, caller, access, req); });
}

}  // namespace trov::unland
