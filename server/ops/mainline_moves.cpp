/*
 * Carries a reset or an unland from an API call or a settings form to the landing engine and
 * brings the result back. The control path is the same in all four entry points: resolve the
 * project for an admin, build the engine's request, call the engine, then run the land queue. A
 * step that fails returns its error through TROV_TRY, so the queue is reached only after the
 * engine succeeded. The API functions also convert the engine's signed revision numbers and
 * records to the unsigned wire types, while the form functions return just a revision number.
 */
#include "server/ops/mainline_moves.h"

#include <fmt/format.h>

#include "core/names.h"
#include "server/db/access.h"
#include "server/land/land.h"
#include "server/land/reset.h"
#include "server/land/unland.h"
#include "server/ops/project_ops.h"

namespace trov {

namespace {

// The queue runs on the moved mainline; on PostgreSQL in a savepoint of its
// own, so that a failed statement of it does not undo the move either.
void run_queue_after(sql::Conn& conn, int64_t project_id) {
  (void)conn.attempt([&] { return ops::process_land_queue(conn, project_id); });
}

}  // namespace

}  // namespace trov

namespace trov::api {

namespace {

LandedRef wire(const ops::LandedRef& r) { return {r.id, r.title, r.owner, std::nullopt}; }

LogEntry wire(const ops::LogEntry& e) {
  LogEntry out;
  out.seq = uint64_t(e.seq);
  out.tree = e.tree;
  out.created_at = e.created_at;
  out.user = e.user;
  out.persona = e.persona;
  for (const auto& c : e.changesets) out.changesets.push_back(wire(c));
  out.files_changed = uint64_t(e.files_changed);
  // The links to other revisions are copied only when set, so that an unset one stays absent
  // instead of turning into revision 0.
  if (e.abandoned_by) out.abandoned_by = uint64_t(*e.abandoned_by);
  if (e.reset_to) out.reset_to = uint64_t(*e.reset_to);
  if (e.unlanded_by) out.unlanded_by = uint64_t(*e.unlanded_by);
  for (int64_t s : e.unlands) out.unlands.push_back(uint64_t(s));
  return out;
}

// `Out` cannot be deduced and is named by the caller. A `wire` overload for a new element type
// must be declared above this template: the engine's types live in other namespaces, so
// argument-dependent lookup would not find one declared further down.
template <class Out, class In>
std::vector<Out> wire_all(const std::vector<In>& in) {
  std::vector<Out> out;
  out.reserve(in.size());
  for (const auto& x : in) out.push_back(wire(x));
  return out;
}

std::optional<uint64_t> wire_seq(const std::optional<int64_t>& s) {
  return s ? std::optional<uint64_t>(uint64_t(*s)) : std::nullopt;
}

// The way back, for a caller's expect_tip: an absent value has to stay absent, as 0 would be an
// expectation of its own.
std::optional<int64_t> engine_seq(const std::optional<uint64_t>& s) {
  return s ? std::optional<int64_t>(int64_t(*s)) : std::nullopt;
}

std::vector<std::pair<std::string, uint64_t>> wire_refs(const std::vector<std::pair<std::string, int64_t>>& refs) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& [name, seq] : refs) out.emplace_back(name, uint64_t(seq));
  return out;
}

std::vector<TaskRef> wire_tasks(const std::vector<ops::TaskRef>& tasks) {
  std::vector<TaskRef> out;
  for (const auto& t : tasks) out.push_back({uint64_t(t.number), t.title});
  return out;
}

// `seq` stays unset when the engine reports no new revision, while `target` and `tip` are plain
// numbers.
ResetResult wire(const reset::ResetResult& r) {
  ResetResult out;
  out.target = uint64_t(r.target);
  out.tip = uint64_t(r.tip);
  out.seq = wire_seq(r.seq);
  out.tree = r.tree;
  out.abandoned = wire_all<LogEntry>(r.abandoned);
  out.changesets = wire_all<LandedRef>(r.changesets);
  out.refs_moved = wire_refs(r.refs_moved);
  out.tags = r.tags;
  out.tasks_reopened = wire_tasks(r.tasks_reopened);
  out.files_changed = uint64_t(r.files_changed);
  out.in_flight = uint64_t(r.in_flight);
  out.newly_conflicted = r.newly_conflicted;
  return out;
}

UnlandResult wire(const unland::UnlandResult& r) {
  UnlandResult out;
  out.tip = uint64_t(r.tip);
  out.seq = wire_seq(r.seq);
  out.tree = r.tree;
  out.lands = wire_all<LogEntry>(r.lands);
  out.reset_to = wire_seq(r.reset_to);
  out.changesets = wire_all<LandedRef>(r.changesets);
  out.refs_moved = wire_refs(r.refs_moved);
  out.tasks_reopened = wire_tasks(r.tasks_reopened);
  out.files_changed = uint64_t(r.files_changed);
  out.in_flight = uint64_t(r.in_flight);
  out.newly_conflicted = r.newly_conflicted;
  return out;
}

}  // namespace

db::ApiResult<ResetResult> run_reset(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                     const ResetRequest& req) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Admin));
  reset::ResetRequest r{int64_t(req.target), engine_seq(req.expect_tip), req.dry_run, req.reason};
  auto done = TROV_TRY(reset::reset_mainline_checked(conn, caller, access, r));
  // A dry run must leave the project as it was, and processing the queue could land changesets.
  if (!req.dry_run) run_queue_after(conn, access.project_id);
  // `done` was filled before the queue ran, so the answer describes the move itself and not what
  // the queue landed afterwards.
  return wire(done);
}

db::ApiResult<UnlandResult> run_unland(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                       const UnlandRequest& req) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Admin));
  // The lands are passed on as the caller wrote them; interpreting them is left to the engine.
  unland::UnlandRequest r{req.lands, engine_seq(req.expect_tip), req.dry_run, req.reason};
  auto done = TROV_TRY(unland::unland_lands(conn, caller, access, r));
  if (!req.dry_run) run_queue_after(conn, access.project_id);
  return wire(done);
}

}  // namespace trov::api

namespace trov::pages {

namespace {

// The admin's access, once the typed name is the project's own.
db::ApiResult<db::ProjectAccess> confirmed_project(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                                   std::string_view confirm, const char* message) {
  // The role is checked before the typed name, so the refusal below, which spells out the
  // project's name, goes only to an admin.
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Admin));
  // Only the typed text is trimmed and the comparison is exact: " demo " confirms demo, "Demo"
  // does not. `message` is a runtime format string that the compiler does not check, so each
  // caller must give it a single {} for the name.
  if (trim_white_space(confirm) != access.name)
    return std::unexpected(db::bad_request(fmt::format(fmt::runtime(message), access.name)));
  return access;
}

}  // namespace

db::ApiResult<uint64_t> run_reset_form(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                       const ResetFormFields& form) {
  auto access = TROV_TRY(
      confirmed_project(conn, caller, project, form.confirm, "type the project name ({}) to confirm the reset"));
  // The form has no dry run, and its expect_tip is handed over as a set value, even when it is 0.
  // `reason` is a view into the form and is copied for the request.
  reset::ResetRequest r{int64_t(form.to), int64_t(form.expect_tip), false, std::string(form.reason)};
  auto done = TROV_TRY(reset::reset_mainline_checked(conn, caller, access, r));
  run_queue_after(conn, access.project_id);
  // 0 tells the page that the engine reported no new revision.
  return uint64_t(done.seq.value_or(0));
}

db::ApiResult<uint64_t> run_unland_form(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                        const UnlandFormFields& form) {
  auto access =
      TROV_TRY(confirmed_project(conn, caller, project, form.confirm, "type the project name ({}) to confirm"));
  // Both separators split the text, so "12,14" and "12 14" name the same two lands.
  unland::UnlandRequest r{project_ops::split_on_chars_to_strings(form.lands, ',', ' '), int64_t(form.expect_tip),
                          false, std::string(form.reason)};
  auto done = TROV_TRY(unland::unland_lands(conn, caller, access, r));
  run_queue_after(conn, access.project_id);
  return uint64_t(done.seq.value_or(0));
}

}  // namespace trov::pages
