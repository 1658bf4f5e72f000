/*
 * Resets a project's mainline to an older revision by appending a new revision that carries the
 * older tree, so the history in between stays and is marked abandoned. One pass first works out
 * what the reset would touch, and a dry run returns that plan before anything is written. A real
 * run must name the tip it was planned against; it then records the revision, the reset row, the
 * changesets' new states, the event and the moved refs. The checked entry points add the admin
 * check and the transaction that makes these writes one unit. The same result struct serves plan
 * and outcome, and is turned into JSON here.
 */
#include "server/land/reset.h"

#include <fmt/format.h>

#include "core/tree_walk.h"
#include "server/db/events.h"
#include "server/db/rows.h"
#include "server/land/apply.h"
#include "server/land/unland.h"
#include "server/store/conn_store.h"
#include "server/store/transfer.h"

namespace trov::refs {

// Ordered by name alone, so refs and tags come mixed; a reset reports its moved refs and tags in
// this order.
db::ApiResult<std::vector<RefRow>> list_refs(sql::Conn& conn, int64_t project_id) {
  return db::api(db::query_all<RefRow>(conn, "SELECT name, kind, seq FROM refs WHERE project_id = ?1 ORDER BY name",
                                       project_id, [](const sql::Row& r) -> sql::DbResult<RefRow> {
                                         return RefRow{TROV_TRY(r.get_string(0)), TROV_TRY(r.get_string(1)),
                                                       TROV_TRY(r.get_i64(2))};
                                       }));
}

}  // namespace trov::refs

namespace trov::reset {

json::Value to_json(const ResetResult& r) {
  json::Value v = json::Value::object();
  v.set("target", r.target);
  v.set("tip", r.tip);
  // Null after a dry run, since no revision was made.
  v.set("seq", r.seq ? json::Value(*r.seq) : json::Value());
  v.set("tree", hash::to_hex(r.tree));
  json::Value ab = json::Value::array();
  for (const auto& e : r.abandoned) ab.push(ops::to_json(e));
  v.set("abandoned", std::move(ab));
  json::Value cs = json::Value::array();
  for (const auto& c : r.changesets) cs.push(ops::to_json(c));
  v.set("changesets", std::move(cs));
  json::Value refs = json::Value::array();
  // Each pair holds the seq the ref had before the reset; the new one is `target` for all of them.
  for (const auto& [name, seq] : r.refs_moved) {
    json::Value pair = json::Value::array();
    pair.push(name);
    pair.push(seq);
    refs.push(std::move(pair));
  }
  v.set("refs_moved", std::move(refs));
  json::Value tags = json::Value::array();
  for (const auto& t : r.tags) tags.push(t);
  v.set("tags", std::move(tags));
  json::Value tasks = json::Value::array();
  for (const auto& t : r.tasks_reopened) tasks.push(ops::to_json(t));
  v.set("tasks_reopened", std::move(tasks));
  v.set("files_changed", r.files_changed);
  v.set("in_flight", r.in_flight);
  json::Value nc = json::Value::array();
  for (const auto& id : r.newly_conflicted) nc.push(id.to_string());
  v.set("newly_conflicted", std::move(nc));
  return v;
}

// Checks no role and opens no transaction. A failure after the first write returns with earlier
// writes still pending, so the caller must hold a transaction and roll it back. With tip 10 and
// target 7, revisions 8 to 10 are abandoned and revision 11 gets the tree of 7.
db::ApiResult<ResetResult> reset_mainline(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                                          const ResetRequest& req, const std::optional<std::vector<Uuid>>& undone) {
  int64_t project = access.project_id;
  auto tip = TROV_TRY(db::api(db::mainline_tip(conn, project)));
  // Equality is refused too: resetting to the tip would abandon nothing.
  if (req.target >= tip.seq)
    return std::unexpected(db::bad_request(fmt::format("@{} is not older than the tip (@{})", req.target, tip.seq)));
  if (auto by = TROV_TRY(abandoned_by(conn, project, req.target)))
    return std::unexpected(db::refusal(409, "abandoned",
                                       fmt::format("@{} was abandoned by the reset in @{}", req.target, *by),
                                       "reset to a revision that is not abandoned"));
  auto tree = TROV_TRY(db::mainline_tree_at(conn, project, req.target));
  cache::ConnCache cache(conn, project);
  // The store is a reference obtained from `cache`, which has to stay alive until the last use
  // below.
  const Store& store = cache.store();
  // Runs from the tip's tree to the target's, the direction in which the mainline is about to
  // change. The same list is used for the new revision and for updating changesets in flight.
  auto changes = TROV_TRY(ops::tree_changes(store, tip.tree, tree));
  ResetResult r;
  r.target = req.target;
  r.tip = tip.seq;
  r.tree = tree;
  r.files_changed = static_cast<int64_t>(changes.size());
  // The difference is the number of abandoned revisions: 10 - 7 gives 3.
  r.abandoned = TROV_TRY(ops::mainline_log(conn, access, std::nullopt, std::nullopt, tip.seq - req.target));
  auto landed = TROV_TRY(db::api(db::query_all<std::tuple<std::string, std::string, std::string>>(
      conn,
      "SELECT c.id, c.title, u.name FROM changesets c JOIN users u ON u.id = c.owner_id\n             WHERE "
      "c.project_id = ?1 AND c.state = 'landed' AND c.landed_seq > ?2 ORDER BY c.landed_seq, c.id",
      {project, req.target}, [](const sql::Row& row) -> sql::DbResult<std::tuple<std::string, std::string, std::string>> {
        return std::tuple{TROV_TRY(row.get_string(0)), TROV_TRY(row.get_string(1)), TROV_TRY(row.get_string(2))};
      })));
  for (auto& [id, title, owner] : landed)
    if (auto u = Uuid::parse(id)) r.changesets.push_back({*u, title, owner});
  for (const auto& ref : TROV_TRY(refs::list_refs(conn, project))) {
    // With target 7, a ref at 7 stays, a ref at 9 moves back, and a tag at 9 is only reported
    // because tags never move.
    if (ref.seq <= req.target) continue;
    if (ref.kind == "tag") r.tags.push_back(ref.name);
    else r.refs_moved.emplace_back(ref.name, ref.seq);
  }
  // Counted before any write, so changesets that the reset itself reactivates are not included.
  r.in_flight = TROV_TRY(db::api(sql::query_row(
      conn, "SELECT COUNT(*) FROM changesets WHERE project_id = ?1 AND state IN ('active', 'conflicted')", project,
      sql::decode_i64)));
  if (req.dry_run) return r;
  // Checked only after the dry-run return, so a plan can be requested without knowing the tip.
  if (!req.expect_tip)
    return std::unexpected(db::bad_request("a reset must name the tip it was planned against (expect_tip)",
                                           "look first with a dry run (`dry_run: true`), then confirm with that tip"));
  if (*req.expect_tip != tip.seq)
    return std::unexpected(db::refusal(
        409, "tip_moved",
        fmt::format("the tip moved from @{} to @{} since the reset was planned", *req.expect_tip, tip.seq),
        "look again at what the reset would abandon, then confirm"));
  // One timestamp is shared by the revision, the reset row and the changeset updates.
  std::string now = format_now_rfc3339();
  int64_t seq = tip.seq + 1;
  TROV_TRY(ops::record_land(conn, caller, access, seq, tree, changes, {}, std::nullopt, now));
  TROV_TRY(db::api(conn.execute(
      "INSERT INTO resets (project_id, seq, target, abandoned_from, abandoned_to, reason, user_id, persona_id, "
      "created_at)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {project, seq, req.target, req.target + 1, tip.seq, req.reason, caller.user_id, caller.persona_id, now})));
  // Presence decides, not content: an empty list still takes the reactivating branch, and only an
  // absent one archives the landed changesets.
  if (undone) {
    r.newly_conflicted =
        TROV_TRY(unland::reactivate_changesets(conn, store, access, tip.tree, tree, seq, changes, *undone, now));
  } else {
    // Clearing landed_seq along with the state drops these changesets from the landed query of a
    // later reset.
    for (const auto& c : r.changesets)
      TROV_TRY(db::api(conn.execute(
          "UPDATE changesets SET state = 'archived', landed_seq = NULL, updated_at = ?2 WHERE id = ?1",
          {c.id.to_string(), now})));
    auto refreshed = TROV_TRY(ops::refresh_in_flight(conn, store, access, tip.tree, tree, seq, changes, {}, {}));
    r.newly_conflicted = std::move(refreshed.newly_conflicted);
  }
  json::Value detail = json::Value::object();
  json::Value abandoned = json::Value::array();
  // Both ends are inclusive, 8 and 10 in the example, matching abandoned_from and abandoned_to in
  // the resets row.
  abandoned.push(req.target + 1);
  abandoned.push(tip.seq);
  detail.set("abandoned", std::move(abandoned));
  json::Value ids = json::Value::array();
  for (const auto& c : r.changesets) ids.push(c.id.to_string());
  detail.set("changesets", std::move(ids));
  detail.set("reason", req.reason);
  detail.set("seq", seq);
  detail.set("target", req.target);
  TROV_TRY(db::api(db::insert_event(conn, caller, project, "reset", std::move(detail))));
  TROV_TRY(refs::record_ref_set(conn, caller, project, tip.seq, seq, tree, true, req.target));
  // Refs go to the target, not to the new revision, though both have the same tree: a ref at 9
  // ends at 7, not 11.
  for (const auto& [name, _] : r.refs_moved)
    TROV_TRY(refs::write_ref(conn, caller, project, name, req.target, tree, false, false, true));
  r.seq = seq;
  return r;
}

db::ApiResult<ResetResult> reset_mainline_checked(sql::Conn& conn, const db::Caller& caller,
                                                  const db::ProjectAccess& access, const ResetRequest& req) {
  if (access.role < Role::Admin)
    return std::unexpected(db::refusal(403, "forbidden", "only project admins can reset the mainline"));
  // Begun before the tip is read, so the expect_tip comparison and the writes share one
  // transaction.
  auto tx = TROV_TRY(db::api(conn.begin()));
  auto r = reset_mainline(conn, caller, access, req);
  // The rollback's own result is dropped because the plan or the error to return is already
  // settled.
  if (!r || req.dry_run) {
    (void)tx.rollback();
    return r;
  }
  // A failed commit replaces the successful result, so no reset is reported that was not
  // committed.
  if (auto c = tx.commit(); !c) return std::unexpected(db::internal(std::move(c).error()));
  return r;
}

db::ApiResult<ResetResult> reset_mainline_checked(const sql::Db& db, const sql::StopContext& stop,
                                                  const db::Caller& caller, const db::ProjectAccess& access,
                                                  const ResetRequest& req) {
  return sql::run_blocking(db, stop, false,
                           [&](sql::Conn& conn) { return reset_mainline_checked(conn, caller, access, req); });
}

}  // namespace trov::reset
