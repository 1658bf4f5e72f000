#include "server/land/standing.h"

#include <fmt/format.h>

#include <set>

#include "server/db/events.h"
#include "server/db/namespaces.h"
#include "server/db/rows.h"
#include "server/land/apply.h"
#include "server/land/hooks.h"
#include "server/land/land.h"
#include "server/land/submit.h"
#include "server/store/conn_store.h"

namespace trov::ops {

db::ApiResult<void> archive_changeset(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                                      const Uuid& id) {
  auto tx = TROV_TRY(db::api(conn.begin()));
  auto body = [&]() -> db::ApiResult<void> {
    codec::Archived a;
    a.stamp = {id, caller.user_id, caller.persona_id, format_now_rfc3339()};
    TROV_TRY(db::api(sql::apply_log_record(conn, access.project_id, a)));
    // The changeset and everything in flight that builds on it, directly or not.
    auto links = TROV_TRY(db::api(db::query_all<std::pair<std::string, std::string>>(
        conn,
        "SELECT id, after FROM changesets WHERE project_id = ?1 AND state IN ('active', 'conflicted') AND after IS NOT "
        "NULL",
        access.project_id, [](const sql::Row& r) -> sql::DbResult<std::pair<std::string, std::string>> {
          return std::pair{TROV_TRY(r.get_string(0)), TROV_TRY(r.get_string(1))};
        })));
    std::vector<EdgeUpdate> edges{{id, std::nullopt}};
    std::set<std::string> reached{id.to_string()};
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [cs, after] : links)
        if (reached.contains(after) && reached.insert(cs).second) {
          if (auto u = Uuid::parse(cs)) edges.push_back({*u, std::nullopt});
          grew = true;
        }
    }
    cache::ConnCache cache(conn, access.project_id);
    TROV_TRY(conflicts::update_edges(conn, cache.store(), access.project_id, edges, {}));
    json::Value detail = json::Value::object();
    detail.set("id", id.to_string());
    return db::api(db::insert_event(conn, caller, access.project_id, "changeset.archive", std::move(detail)));
  };
  if (auto r = body(); !r) {
    (void)tx.rollback();
    return r;
  }
  return db::api(tx.commit());
}

db::ApiResult<bool> set_draft(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                              const db::ChangesetRow& row, bool draft) {
  if (row.draft == draft) return false;
  if (row.state == ChangesetState::Landed || row.state == ChangesetState::Archived)
    return std::unexpected(db::refusal(409, "closed", fmt::format("changeset is {}", changeset_state_text(row.state))));
  std::optional<std::string> moved;
  if (!draft) {
    auto ns = TROV_TRY(db::api(
        sql::query_row(conn, "SELECT namespace FROM changesets WHERE id = ?1", row.id.to_string(), sql::decode_text)));
    auto na = TROV_TRY(db::api(db::load_namespace_access(conn, access, caller)));
    moved = ready_namespace_for(access, na, ns);
  }
  codec::ChangesetEdited e;
  e.changeset_id = row.id;
  e.draft = draft;
  e.namespace_ = moved;
  e.user_id = caller.user_id;
  e.persona_id = caller.persona_id;
  e.updated_at = format_now_rfc3339();
  TROV_TRY(db::api(sql::apply_log_record(conn, access.project_id, e)));
  json::Value detail = json::Value::object();
  detail.set("id", row.id.to_string());
  if (moved) detail.set("namespace", *moved);
  detail.set("version", row.version);
  TROV_TRY(db::api(db::insert_event(conn, caller, access.project_id, draft ? "changeset.draft" : "changeset.ready",
                                    std::move(detail))));
  if (!draft) (void)conn.attempt([&] { return process_land_queue(conn, access.project_id); });
  return true;
}

}  // namespace trov::ops
