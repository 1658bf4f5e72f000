/*
 * Answers what still keeps a changeset from landing and carries out the queue and page actions on
 * it. Apart from sign-offs, which are handed over whole, an action first resolves the project with
 * the access it needs, then the changeset within that access, and only then changes something.
 * queue_changeset_op writes the mark in one transaction, runs the project's land queue, and
 * reports from a row read afresh, because that run may have landed the changeset. changeset_action
 * leaves the real work to the attestation, landing and draft operations and returns the id with a
 * notice key.
 */
#include "server/ops/readiness.h"

#include <fmt/format.h>

#include "core/hash.h"
#include "core/log_record.h"
#include "core/names.h"
#include "server/api/attest.h"
#include "server/db/namespaces.h"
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

// Ready means exactly that nothing is missing. The flag is taken before the list is moved into the
// result.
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
  // Only the hint of each need is kept, so the caller gets the reasons as text, and no needs at
  // all reads as ready.
  for (auto& need : TROV_TRY(ops::land_needs(conn, access, row, true))) missing.push_back(std::move(need.hint));
  return ready_info(row, std::move(missing));
}

db::ApiResult<ReadyInfo> queue_changeset_op(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                            std::string_view changeset, bool queued) {
  TROV_TRY(require_signed_in(caller));
  // Read access is not enough, since queueing can land the changeset within this call. Taking the
  // mark off asks for the same ability.
  db::ProjectAccess access = TROV_TRY(db::project_for_ability(conn, caller, project, Ability::Land));
  db::ChangesetRow row = TROV_TRY(db::find_changeset(conn, caller, access, changeset));
  // A landed or archived changeset can neither gain nor lose the mark; it is refused before
  // anything is written.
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
    // Queueing a draft also ends its draft state, while taking a changeset off the queue leaves
    // that state as it was.
    if (queued && row.draft) TROV_TRY(ops::set_draft(conn, caller, access, row, false));
    return {};
  }));
  (void)conn.attempt([&] { return ops::process_land_queue(conn, access.project_id); });
  // The queue run above starts after the transaction has returned and its result is dropped, so a
  // run that reports failure neither undoes the mark nor fails the request. The row is read again
  // because the earlier one predates both the mark and the run.
  auto again = TROV_TRY(db::changeset_with_projection(conn, row.id));
  if (!again) return std::unexpected(not_found(fmt::format("no changeset {}", row.id.to_string())));
  // A landed changeset is reported as ready with nothing missing, without asking for its needs.
  if (again->state == ChangesetState::Landed) return ready_info(*again, {});
  return ready_info(*again, TROV_TRY(ops::land_needs_flat(conn, access, *again)));
}

}  // namespace trov::api

namespace trov::pages {

db::ApiResult<std::pair<std::string, std::string>> changeset_action(sql::Conn& conn, const db::Caller& caller,
                                                                    std::string_view project,
                                                                    std::string_view changeset,
                                                                    std::string_view action, std::string_view note,
                                                                    std::optional<uint32_t> version) {
  TROV_TRY(api::require_signed_in(caller));
  if (action == "signoff") {
    auto [title, details] = split_title_details(note);
    api::AddAttestation body{"approve", true, std::move(title), std::move(details), version, std::nullopt};
    api::ChangesetInfo info = TROV_TRY(api::attest_changeset(conn, caller, project, changeset, body));
    return std::pair<std::string, std::string>(info.id.to_string(), "cs-signoff");
  }
  if (action == "land") {
    db::ProjectAccess access = TROV_TRY(db::project_for_ability(conn, caller, project, Ability::Land));
    db::ChangesetRow row = TROV_TRY(db::find_changeset(conn, caller, access, changeset));
    ops::LandRequest req;
    req.changesets = {row.id};
    // A version given by the page is recorded under the changeset's id; without one the request
    // carries no version for it.
    if (version) req.versions[row.id] = *version;
    TROV_TRY(ops::land(conn, caller, access, std::move(req)));
    (void)conn.attempt([&] { return ops::process_land_queue(conn, access.project_id); });
    // The queue run above is a follow-up whose result is dropped: a failure it reports does not
    // turn the finished landing into an error.
    return std::pair<std::string, std::string>(row.id.to_string(), "cs-landed");
  }
  db::ProjectAccess access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  // The namespace access serves twice, in the prefix lookup and in the edit check that follows.
  db::NamespaceAccess na = TROV_TRY(db::api(db::load_namespace_access(conn, access, caller)));
  db::ChangesetRow row = TROV_TRY(db::resolve_changeset_prefix(conn, caller, access, na, changeset));
  // Editing takes the Code ability and, besides it, either ownership of the changeset or Write
  // access to its namespace. An owner without Code is refused too.
  const bool may_edit = (access.abilities & ability_bit(Ability::Code)) != 0 &&
                        (row.owner_id == caller.user_id ||
                         db::namespace_access_level(na, row.namespace_) == db::NsAccess::Write);
  if (!may_edit) return std::unexpected(api::forbidden(fmt::format("changeset belongs to {}", row.owner)));
  if (action != "ready" && action != "draft")
    return std::unexpected(api::bad_request(fmt::format("no changeset action {}", action)));
  // Only "ready" and "draft" get this far, so anything but "draft" means "ready".
  const bool draft = action == "draft";
  TROV_TRY(ops::set_draft(conn, caller, access, row, draft));
  return std::pair<std::string, std::string>(row.id.to_string(), draft ? "cs-draft" : "cs-ready");
}

}  // namespace trov::pages
