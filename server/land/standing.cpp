/*
 * Closes a changeset by archiving it, or switches it between draft and ready. Each change is
 * written as a log record and followed by an event in the caller's name. Archiving also updates
 * the edges of what is stacked on the changeset, while marking ready may move it to the project's
 * ready namespace and then gives the land queue a run.
 */
#include "server/land/standing.h"

#include <fmt/format.h>


#include "server/db/events.h"
#include "server/db/namespaces.h"
#include "server/db/rows.h"
#include "server/land/apply.h"
#include "server/land/conflicts.h"
#include "server/land/hooks.h"
#include "server/land/land.h"
#include "server/land/submit.h"
#include "server/store/conn_store.h"

namespace trov::ops {

db::ApiResult<void> archive_changeset(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                                      const Uuid& id) {
  auto tx = TROV_TRY(db::api(conn.begin()));
  // TROV_TRY returns from the lambda, not from the function, so a failure at any step reaches the
  // rollback below.
  auto body = [&]() -> db::ApiResult<void> {
    codec::Archived a;
    a.stamp = {id, caller.user_id, caller.persona_id, format_now_rfc3339()};
    TROV_TRY(db::api(sql::apply_log_record(conn, access.project_id, a)));
    // The changeset and everything in flight stacked on it, directly or not.
    std::vector<EdgeUpdate> edges{{id, std::nullopt}};
    for (const Uuid& d : TROV_TRY(conflicts::stacked_dependents(conn, access.project_id, {id})))
      edges.push_back({d, std::nullopt});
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
  // Asking for the state it already has succeeds without a record or event, even on a closed
  // changeset, because this test comes before the next one.
  if (row.draft == draft) return false;
  if (row.state == ChangesetState::Landed || row.state == ChangesetState::Archived)
    return std::unexpected(db::refusal(409, "closed", fmt::format("changeset is {}", changeset_state_text(row.state))));
  // Stays empty for a draft, and when ready_namespace_for finds no move; the event then names no
  // namespace.
  std::optional<std::string> moved;
  if (!draft) {
    // Read from the table rather than from row, so the move is decided on the namespace stored
    // now.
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
  // The outcome is dropped: a failed queue run must not turn the ready mark, already recorded
  // above, into an error.
  if (!draft) (void)conn.attempt([&] { return process_land_queue(conn, access.project_id); });
  return true;
}

}  // namespace trov::ops
