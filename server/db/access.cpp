/*
 * Works out what a caller may do on a project and words the refusals. One query reads the project
 * together with the caller's roles; access_from_row turns that row into a role and an ability set,
 * both cut down by the token scope. The project_for_ functions resolve access first, check an
 * ability where one is asked for, and read the move state last, so a caller without access learns
 * nothing about a move.
 */
#include "server/db/access.h"
#include "server/db/decoders.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/json.h"
#include "core/quote.h"
#include "server/db/rows.h"
#include "server/db/stored_rules.h"

namespace trov::db {

using sql::DbResult;

namespace {

// The roles come from scalar subqueries, which give null when the caller has no such row. The
// project row therefore still arrives for strangers, and access_from_row can decide about public
// reading. The columns stand in the order of the fields of ProjectAccessRow.
constexpr const char* ACCESS_SQL =
    "SELECT p.id, p.rules, "
    "(SELECT m.role FROM members m WHERE m.project_id = p.id AND m.user_id = ?2), "
    "(SELECT om.role FROM org_members om WHERE om.org_id = p.org_id AND om.user_id = ?2), "
    "(SELECT m.custom_role FROM members m WHERE m.project_id = p.id AND m.user_id = ?2), "
    "(SELECT r.abilities FROM members m JOIN project_roles r ON r.project_id = m.project_id AND r.name = "
    "m.custom_role WHERE m.project_id = p.id AND m.user_id = ?2) "
    "FROM projects p WHERE p.name = ?1";

constexpr const char* SIGN_IN_HINT = "sign in with `trov login <url>`";
constexpr const char* SCOPE_HINT = "this token's scope is limited; use a token with a wider scope";

// The two fields of the project rules that access needs; stored rules that
// do not read count as none (and are logged).
void read_rules(ProjectAccess& a) {
  api::ProjectRules rules = read_stored_project_rules(a.name, a.rules_json);
  a.rules_public = rules.public_;
  std::vector<std::string> users;
  for (const api::PathOwner& owner : rules.path_owners) users.insert(users.end(), owner.users.begin(), owner.users.end());
  a.path_owner_users = std::move(users);
}

bool has_bit(AbilitySet set, Ability a) { return set & ability_bit(a); }

// Without a move row everything passes. "moved" refuses reads and changes alike with 410; any
// other state refuses with 409 unless read_passes_while_moving is set.
ApiResult<ProjectAccess> with_move_check(sql::Conn& conn, ProjectAccess access, bool read_passes_while_moving) {
  auto move = TROV_TRY(api(project_move(conn, access.project_id)));
  if (!move) return access;
  if (move->state == "moved") return std::unexpected(project_moved_error(access.name, *move));
  if (read_passes_while_moving) return access;
  return std::unexpected(refusal(409, "project_moving",
                                 fmt::format("{} is being moved to {}; changes are paused until the move is done",
                                             access.name, move->server),
                                 std::nullopt, project_move_json(*move)));
}

}  // namespace

ApiResult<ProjectAccess> access_from_row(const Caller& caller, std::string_view name, Role required,
                                         const ProjectAccessRow& row) {
  // A token bound to another project gets the same answer as for a missing name, so it cannot
  // probe which projects exist.
  if (caller.project_limit && *caller.project_limit != row.id)
    return std::unexpected(project_not_found_error(name));
  ProjectAccess a;
  a.name = std::string(name);
  a.project_id = row.id;
  a.rules_json = row.rules;
  read_rules(a);

  std::optional<Role> member;
  if (row.member_role) {
    auto r = parse_role(*row.member_role);
    // A member role that does not parse fails the whole request instead of being treated as no
    // membership.
    if (!r) return std::unexpected(internal(sql::DbError::other(r.error().display())));
    member = *r;
  }
  // An organisation role this build does not know grants nothing.
  std::optional<Role> org = row.org_role ? org_role_level(*row.org_role) : std::nullopt;
  // The stronger of the two roles wins: a member with write whose organisation role is owner gets
  // admin. This comparison and the min below rely on Role being ordered from weak to strong.
  std::optional<Role> combined = member;
  if (org && (!combined || *org > *combined)) combined = org;

  Role level;
  if (caller.admin) level = Role::Admin;
  else if (combined) level = *combined;
  else if (a.rules_public) level = Role::Read;
  else return std::unexpected(project_not_found_error(name));
  // The scope caps even a server administrator: with a token of read scope the role ends as read.
  a.role = std::min(level, caller.scope);

  bool custom = row.custom_role && row.custom_abilities;
  AbilitySet set;
  if (caller.admin) {
    set = 0x7F;
  } else if (custom) {
    // A custom role replaces the abilities of the member role instead of adding to them, and a
    // list that does not parse grants none. The organisation role still adds its own.
    auto parsed = parse_ability_list(*row.custom_abilities);
    set = parsed ? *parsed : 0;
    if (org) set |= role_abilities(*org);
  } else {
    // Someone who only reads a public project gets an empty set here, although the role above is
    // read.
    set = member ? role_abilities(*member) : 0;
    if (org) set |= role_abilities(*org);
  }
  // The mask is one byte of 0x7F3F00. A scope with the value 1 gives 0x3F, so a full set of 0x7F
  // is left with 0x3F.
  a.abilities = set & scope_mask(caller.scope);

  // The displayed name is not always the capped role. A member sees the combined role before the
  // scope cut, so the name can be stronger than a.role; a caller with only an organisation role or
  // public access sees the capped one.
  if (caller.admin && !member) a.role_name = "admin";
  else if (custom) a.role_name = *row.custom_role;
  else if (member) a.role_name = std::string(role_name(*combined));
  else a.role_name = std::string(role_name(a.role));
  a.is_member = combined.has_value();

  if (a.role < required) {
    // The order of the cases matters: someone not signed in is told to sign in first, and a narrow
    // token is named before the role, since a project admin cannot widen a token.
    std::string hint = caller.user_id == 0       ? SIGN_IN_HINT
                       : caller.scope < required ? SCOPE_HINT
                                                 : "ask a project admin to run `trov project member add`";
    return std::unexpected(refusal(403, "forbidden",
                                   fmt::format("you are {} {} of {}; this needs {}", article(a.role_name),
                                               a.role_name, a.name, required == Role::Admin ? "admin" : "developer"),
                                   std::move(hint)));
  }
  return a;
}

ApiResult<ProjectAccess> resolve_project_access(sql::Conn& conn, const Caller& caller, std::string_view name,
                                                Role required) {
  auto row = sql::query_row(conn, ACCESS_SQL, {name, caller.user_id}, decode_row_project_access);
  if (!row) {
    // Only the absence of a row means the project is missing. Other database errors stay internal
    // errors, so an outage is not reported as an unknown project.
    if (row.error().kind() == sql::DbError::Kind::QueryReturnedNoRows)
      return std::unexpected(project_not_found_error(name));
    return std::unexpected(internal(std::move(row).error()));
  }
  return access_from_row(caller, name, required, *row);
}

ApiResult<ProjectAccess> project_for_role(sql::Conn& conn, const Caller& caller, std::string_view name,
                                          Role required) {
  ProjectAccess a = TROV_TRY(resolve_project_access(conn, caller, name, required));
  return with_move_check(conn, std::move(a), required == Role::Read);
}

ApiResult<ProjectAccess> project_for_change(sql::Conn& conn, const Caller& caller, std::string_view name) {
  ProjectAccess a = TROV_TRY(resolve_project_access(conn, caller, name, Role::Read));
  return with_move_check(conn, std::move(a), false);
}

ApiResult<void> require_ability(const ProjectAccess& access, const Caller& caller, Ability ability) {
  if (has_bit(access.abilities, ability)) return {};
  // If the scope would let the ability through, the role is what lacks it and an admin can help;
  // otherwise only a token with a wider scope can.
  std::string hint = caller.user_id == 0                               ? SIGN_IN_HINT
                     : has_bit(scope_mask(caller.scope), ability) ? "ask a project admin for a role that can (`trov project role list`)"
                                                                  : SCOPE_HINT;
  json::Value detail = json::Value::object();
  detail.set("needs", ability_name(ability));
  detail.set("role", access.role_name);
  return std::unexpected(refusal(403, "forbidden",
                                 fmt::format("you are {} {} of {}: this needs a role that can {}",
                                             article(access.role_name), access.role_name, access.name,
                                             ability_phrase(ability)),
                                 std::move(hint), std::move(detail)));
}

ApiResult<ProjectAccess> project_for_ability(sql::Conn& conn, const Caller& caller, std::string_view name,
                                             Ability ability) {
  ProjectAccess a = TROV_TRY(resolve_project_access(conn, caller, name, Role::Read));
  // The ability is checked before the move, so a caller who lacks it gets 403 even while the
  // project is moving.
  TROV_TRY(require_ability(a, caller, ability));
  return with_move_check(conn, std::move(a), false);
}

ApiResult<ProjectAccess> project_for_ability_or_owner(sql::Conn& conn, const Caller& caller, std::string_view name,
                                                      Ability ability) {
  ProjectAccess a = TROV_TRY(resolve_project_access(conn, caller, name, Role::Read));
  // Ownership stands in for the role, not for the token: the scope must still allow the ability,
  // and the caller must be signed in and a member. The user name has to equal a listed owner
  // exactly, and an entry for any path of the project counts.
  bool owner = has_bit(scope_mask(caller.scope), ability) && caller.user_id != 0 && a.is_member &&
               std::find(a.path_owner_users.begin(), a.path_owner_users.end(), caller.user) !=
                   a.path_owner_users.end();
  if (!owner) TROV_TRY(require_ability(a, caller, ability));
  return with_move_check(conn, std::move(a), false);
}

DbResult<std::optional<ProjectMove>> project_move(sql::Conn& conn, int64_t project_id) {
  auto row = sql::query_row(conn, "SELECT state, server, project FROM project_moves WHERE project_id = ?1",
                                    {project_id}, [](const sql::Row& r) -> DbResult<ProjectMove> {
                                      auto [state, server, project] = TROV_TRY(decode_row_three_texts(r));
                                      return ProjectMove{std::move(state), std::move(server), std::move(project)};
                                    });
  return optional_row(std::move(row));
}

json::Value project_move_json(const ProjectMove& move) {
  json::Value v = json::Value::object();
  v.set("project", move.project);
  v.set("server", move.server);
  v.set("state", move.state);
  return v;
}

ApiError project_moved_error(std::string_view name, const ProjectMove& move) {
  return refusal(410, "project_moved", fmt::format("{} moved to {} as {}", name, move.server, move.project),
                 fmt::format("`trov sync` in a worktree follows it there; sign in there first with `trov login {}`",
                             move.server),
                 project_move_json(move));
}

}  // namespace trov::db
