#include "server/ops/readiness.h"

#include <fmt/format.h>

#include "core/hash.h"
#include "core/log_record.h"
#include "core/states.h"
#include "server/api/helpers.h"
#include "server/db/access.h"
#include "server/db/changesets.h"
#include "server/db/events.h"
#include "server/land/apply.h"
#include "server/land/land.h"
#include "server/land/needs.h"
#include "server/land/standing.h"
#include "server/land/transaction.h"

namespace trov::api {

namespace {

ReadyInfo ready_info(const db::ChangesetRow& row, std::vector<std::string> missing) {
  bool ready = missing.empty();
  return ReadyInfo{row.id, row.version, ready, std::move(missing), row.queued, row.draft};
}

}  // namespace

db::ApiResult<ReadyInfo> changeset_readiness(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                             std::string_view changeset) {
  db::ProjectAccess access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  db::ChangesetRow row = TROV_TRY(db::find_changeset(conn, caller, access, changeset));
  std::vector<std::string> missing;
  for (auto& need : TROV_TRY(ops::land_needs(conn, access, row, true))) missing.push_back(std::move(need.hint));
  return ready_info(row, std::move(missing));
}

db::ApiResult<ReadyInfo> queue_changeset_op(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                            std::string_view changeset, bool queued) {
  TROV_TRY(require_signed_in(caller));
  db::ProjectAccess access = TROV_TRY(db::project_for_ability(conn, caller, project, Ability::Land));
  db::ChangesetRow row = TROV_TRY(db::find_changeset(conn, caller, access, changeset));
  if (row.state == ChangesetState::Landed || row.state == ChangesetState::Archived)
    return std::unexpected(conflict("closed", fmt::format("changeset is {}", changeset_state_text(row.state))));
  // The mark, its event and the draft change stand or fall together.
  TROV_TRY(ops::in_transaction(conn, [&]() -> db::ApiResult<void> {
    codec::ChangesetEdited e;
    e.changeset_id = row.id;
    e.queued = queued;
    e.user_id = caller.user_id;
    e.persona_id = caller.persona_id;
    e.updated_at = format_now_rfc3339();
    TROV_TRY(db::api(sql::apply_log_record(conn, access.project_id, codec::LogRecord(std::move(e)))));
    json::Value detail = json::Value::object();
    detail.set("id", row.id.to_string());
    detail.set("queued", queued);
    TROV_TRY(db::api(db::insert_event(conn, caller, access.project_id, "queue", std::move(detail))));
    if (queued && row.draft) TROV_TRY(ops::set_draft(conn, caller, access, row, false));
    return {};
  }));
  (void)conn.attempt([&] { return ops::process_land_queue(conn, access.project_id); });
  auto again = TROV_TRY(db::changeset_with_projection(conn, row.id));
  if (!again) return std::unexpected(not_found(fmt::format("no changeset {}", row.id.to_string())));
  if (again->state == ChangesetState::Landed) return ready_info(*again, {});
  return ready_info(*again, TROV_TRY(ops::land_needs_flat(conn, access, *again)));
}

}  // namespace trov::api
