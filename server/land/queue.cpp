// The land queue: queued changesets land by themselves, in the name of whoever
// queued them, as soon as nothing stands in their way.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <set>

#include "server/db/rows.h"
#include "server/db/users.h"
#include "server/land/conflicts.h"
#include "server/land/land.h"
#include "server/land/needs.h"
#include "server/land/projection.h"
#include "server/store/conn_store.h"

namespace trov::ops {

namespace {

// Queued changesets that must land in one transaction. `ids` also holds the other changesets their
// land plans bring in. A unit merged into another stays in the vector, empty, because topic_unit
// refers to units by index.
struct QueueUnit {
  std::vector<QueuedBy> entries;
  std::set<Uuid> ids;
};

// Bounds the work of one call, as a successful land leads to another pass.
constexpr int MAX_PASSES = 32;

// Lands the units as one transaction. Each entry's access and land plan are worked out again
// inside it, in the name of whoever queued it, and one refusal there rolls back the whole batch.
db::ApiResult<LandResult> land_queued(sql::Conn& conn, const std::string& project,
                                      const std::vector<const QueueUnit*>& units) {
  auto tx = TROV_TRY(db::api(conn.begin()));
  auto body = [&]() -> db::ApiResult<std::pair<LandPlan, std::vector<QueuedBy>>> {
    LandPlan rows;
    std::vector<QueuedBy> queued;
    for (const auto* unit : units)
      for (const auto& e : unit->entries) {
        auto access = TROV_TRY(db::project_for_ability(conn, e.caller, project, Ability::Land));
        LandRequest req;
        req.changesets.push_back(e.changeset);
        auto plan = TROV_TRY(resolve_land_request(conn, e.caller, access, req));
        for (auto& r : plan) rows.push_back(std::move(r));
        queued.push_back(e);
      }
    if (queued.empty()) return std::unexpected(db::refusal(400, "bad_request", "nothing to land"));
    return std::pair{std::move(rows), std::move(queued)};
  };
  auto planned = body();
  if (!planned) {
    (void)tx.rollback();
    return std::unexpected(std::move(planned).error());
  }
  // The first entry's queuer stands as the lander; the full list of queuers goes along to
  // land_changesets.
  const db::Caller& lander = planned->second.front().caller;
  auto access = db::project_for_ability(conn, lander, project, Ability::Land);
  if (!access) {
    (void)tx.rollback();
    return std::unexpected(std::move(access).error());
  }
  return land_changesets(conn, std::move(tx), lander, *access, std::move(planned->first), planned->second);
}

}  // namespace

// Each pass reads the queue afresh, groups it into units and lands those that can go together. The
// loop ends when nothing is ready, when no attempt in a pass succeeds, or after MAX_PASSES.
db::ApiResult<std::vector<LandResult>> process_land_queue(sql::Conn& conn, int64_t project_id) {
  std::vector<LandResult> results;
  auto project = TROV_TRY(
      db::api(sql::query_row(conn, "SELECT name FROM projects WHERE id = ?1", project_id, sql::decode_text)));
  for (int pass = 0; pass < MAX_PASSES; ++pass) {
    struct Queued {
      std::string id;
      int64_t user = 0;
      std::optional<int64_t> persona;
    };
    auto queued = TROV_TRY(db::api(db::query_all<Queued>(
        conn,
        "SELECT id, queued_by, queued_persona FROM changesets WHERE project_id = ?1 AND queued = 1 AND state = "
        "'active' ORDER BY queued_at",
        project_id, [](const sql::Row& r) -> sql::DbResult<Queued> {
          return Queued{TROV_TRY(r.get_string(0)), TROV_TRY(r.get_opt_i64(1)).value_or(0), TROV_TRY(r.get_opt_i64(2))};
        })));
    std::vector<QueueUnit> units;
    std::map<Uuid, size_t> topic_unit;
    std::map<Uuid, bool> together;
    for (const auto& q : queued) {
      // A changeset that cannot be loaded, or whose queuer no longer has the ability to land, is
      // skipped for this pass so that it does not hold up the rest.
      auto id = Uuid::parse(q.id);
      if (!id) continue;
      auto loaded = db::load_changeset(conn, *id);
      if (!loaded || !*loaded) continue;
      auto row = projection::project_changeset(conn, std::move(**loaded));
      if (!row) continue;
      auto who = db::user_and_persona_names(conn, q.user, q.persona.value_or(0));
      if (!who) continue;
      db::Caller queuer = *who;
      queuer.user_id = q.user;
      queuer.persona_id = q.persona.value_or(0);
      queuer.scope = Role::Admin;
      auto access = db::project_for_ability(conn, queuer, project, Ability::Land);
      if (!access) continue;
      auto needs = TROV_TRY(land_needs(conn, *access, *row, true));
      if (!needs.empty()) continue;
      LandRequest req;
      req.changesets.push_back(*id);
      auto plan = resolve_land_request(conn, queuer, *access, req);
      if (!plan) {
        spdlog::info("queue: {} cannot land as who queued it: {}", q.id, plan.error().message);
        continue;
      }
      std::set<Uuid> topics;
      // Only topics marked land_together tie changesets to each other. The flag is looked up once
      // per topic in a pass, and a topic without a row counts as not marked.
      for (const auto& r : *plan) {
        if (!r.topic_id) continue;
        auto it = together.find(*r.topic_id);
        if (it == together.end()) {
          auto lt = sql::query_row(conn, "SELECT land_together FROM topics WHERE id = ?1", r.topic_id->to_string(),
                                   sql::decode_flag);
          bool flag = false;
          if (lt) flag = *lt;
          else if (lt.error().kind() != sql::DbError::Kind::QueryReturnedNoRows)
            return std::unexpected(db::internal(std::move(lt).error()));
          it = together.emplace(*r.topic_id, flag).first;
        }
        if (it->second) topics.insert(*r.topic_id);
      }
      // Units that already hold one of these topics must become one. With T1 in unit 0 and T2 in
      // unit 1, a plan touching both moves unit 1's entries into unit 0, empties unit 1 and points
      // T2 at 0.
      std::set<size_t> holders;
      for (const auto& t : topics)
        if (auto it = topic_unit.find(t); it != topic_unit.end()) holders.insert(it->second);
      size_t target;
      if (holders.empty()) {
        units.emplace_back();
        target = units.size() - 1;
      } else {
        // The set is ordered, so the unit opened earliest keeps its place.
        target = *holders.begin();
        for (size_t h : holders) {
          if (h == target) continue;
          auto& from = units[h];
          units[target].entries.insert(units[target].entries.end(), from.entries.begin(), from.entries.end());
          units[target].ids.insert(from.ids.begin(), from.ids.end());
          from = QueueUnit{};
          for (auto& [_, u] : topic_unit)
            if (u == h) u = target;
        }
      }
      units[target].entries.push_back({*id, queuer});
      for (const auto& r : *plan) units[target].ids.insert(r.id);
      for (const auto& t : topics) topic_unit[t] = target;
    }
    // A topic that lands together waits until each of its active or conflicted changesets is in
    // the unit. With A and B active and just A queued, A's unit is blocked.
    std::set<size_t> blocked;
    for (const auto& [topic, u] : topic_unit) {
      auto ids = TROV_TRY(db::api(db::query_all<std::string>(
          conn, "SELECT id FROM changesets WHERE project_id = ?1 AND topic_id = ?2 AND state IN ('active', 'conflicted')",
          {project_id, topic.to_string()}, sql::decode_text)));
      for (const auto& t : ids)
        if (auto x = Uuid::parse(t); x && !units[u].ids.contains(*x)) blocked.insert(u);
    }
    std::vector<const QueueUnit*> ready;
    for (size_t i = 0; i < units.size(); ++i)
      if (!units[i].entries.empty() && !blocked.contains(i)) ready.push_back(&units[i]);
    if (ready.empty()) break;
    TROV_TRY(conflicts::ensure_index_committed(conn, project_id));
    auto partners = TROV_TRY(conflicts::conflict_partners(conn, project_id));
    std::set<Uuid> taken;
    std::vector<const QueueUnit*> go;
    for (const auto* unit : ready) {
      bool clash = std::any_of(partners.begin(), partners.end(), [&](auto& p) {
        return (unit->ids.contains(p.first) && taken.contains(p.second)) ||
               (unit->ids.contains(p.second) && taken.contains(p.first));
      });
      // Units are taken in order, and one that conflicts with a unit already taken waits for a
      // later pass. If X clashes with Y but not with Z, then X and Z go now. The first unit has
      // nothing to clash with, so `go` is never empty.
      if (clash && !go.empty()) continue;
      taken.insert(unit->ids.begin(), unit->ids.end());
      go.push_back(unit);
    }
    auto landed = land_queued(conn, project, go);
    if (landed) {
      results.push_back(std::move(*landed));
      continue;
    }
    spdlog::info("queue: could not land {} unit(s) together: {}", go.size(), landed.error().message);
    // A single failed unit cannot be split further, and trying it alone would repeat the same
    // attempt.
    if (go.size() == 1) break;
    bool any = false;
    // One failing unit should not hold back the others, so each now gets a transaction of its own.
    for (const auto* unit : go) {
      auto alone = land_queued(conn, project, {unit});
      if (alone) {
        results.push_back(std::move(*alone));
        any = true;
      } else {
        spdlog::info("queue: could not land {}: {}", unit->entries.front().changeset.to_string(), alone.error().message);
      }
    }
    // With no unit landed, another pass would start from the same queue.
    if (!any) break;
  }
  return results;
}

}  // namespace trov::ops
