/*
 * Stores project members and custom roles in the database and reads them back. A member row keeps
 * a built-in level in `role` and, for holders of a custom role, that role's name in `custom_role`;
 * the level is then derived from the custom role's abilities. Editing a role rewrites the derived
 * level of its holders, which lets the guards against losing the last admin count on `role` alone.
 * The writing functions run lookups, guards, the write and the event in that order inside one
 * transaction body, so a refused guard returns before a row has changed.
 */
#include "server/land/members.h"

#include <fmt/format.h>

#include "core/names.h"
#include "server/db/caller.h"
#include "server/db/events.h"
#include "server/land/transaction.h"
#include "server/db/rows.h"
#include "server/db/users.h"

namespace trov::ops {

namespace {

// Reduces an ability set to the built-in level stored beside a custom role. The strongest ability
// is tested first: a set with both Admin and Code gives Admin, one with Code but not Admin gives
// Write, and anything else, the empty set included, gives Read.
Role implied_role(AbilitySet set) {
  if (set & ability_bit(Ability::Admin)) return Role::Admin;
  if (set & ability_bit(Ability::Code)) return Role::Write;
  return Role::Read;
}

// Strips whitespace from both ends, so "  ops " gives "ops" and an all-blank text gives "". The
// casts to unsigned char matter because `std::isspace` is undefined for negative values, which
// bytes above 0x7F can be as plain char.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// For statements whose single row holds one integer, such as `SELECT COUNT(*)`; a database failure
// comes back as an API error.
db::ApiResult<int64_t> count(sql::Conn& conn, std::string_view sql, sql::Params params) {
  return db::api(sql::query_row(conn, sql, std::move(params), sql::decode_i64));
}

// Absent and unreadable text both give an empty list instead of an error, so one bad role row does
// not make a whole listing fail.
std::vector<Ability> abilities_of_text(const std::optional<std::string>& text) {
  if (!text) return {};
  auto set = parse_ability_list(*text);
  if (!set) return {};
  return abilities_of_set(*set);
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. The two
// bytes C3 A9 count once: C3 starts a character and A9 is skipped. The text is not validated.
size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The order here is the order in which list_project_roles returns the built-in roles, ahead of the
// custom ones.
constexpr std::pair<Role, std::string_view> BUILTIN[] = {
    {Role::Admin, "Everything, including members, roles, rules and settings"},
    {Role::Write, "Make, land, check and approve changesets; add and work on tasks"},
    {Role::Read, "See the project and its work"}};

}  // namespace

// Adds a member, changes a member's role, or removes the member when `role` is absent. From the
// role lookup on, an empty `base` means removal, and `custom` is set only for a project role,
// never for a built-in one.
db::ApiResult<void> set_member(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                               std::string_view user, std::optional<std::string> role) {
  int64_t project = access.project_id;
  return in_transaction(conn, [&]() -> db::ApiResult<void> {
    int64_t user_id = TROV_TRY(db::user_id_by_name(conn, user));
    std::optional<Role> base;
    std::optional<std::string> custom;
    if (role) {
      // Built-in names are tried before the project's own, so they take precedence;
      // set_project_role refuses to define a role under such a name.
      std::string name = trim(*role);
      if (auto level = db::parse_role_level(name)) {
        base = *level;
      } else {
        auto abilities = sql::query_row(conn, "SELECT abilities FROM project_roles WHERE project_id = ?1 AND name = ?2",
                                        {project, name}, sql::decode_text);
        // Only a missing row means that the role does not exist. Any other error is a database
        // failure and must not be reported as a 404.
        if (!abilities) {
          if (abilities.error().kind() != sql::DbError::Kind::QueryReturnedNoRows)
            return std::unexpected(db::internal(std::move(abilities).error()));
          return std::unexpected(db::refusal(404, "not_found", fmt::format("no role {} in this project", name),
                                             "the roles are viewer, developer, admin and the ones `trov project role list` shows"));
        }
        auto set = parse_ability_list(*abilities);
        if (!set) return std::unexpected(db::bad_request(set.error().display()));
        // The member row gets both the implied level and the custom name. Without the level, the
        // admin counts below would miss members who are admins through a custom role.
        base = implied_role(*set);
        custom = name;
      }
    }
    auto current = sql::query_row(conn, "SELECT role FROM members WHERE project_id = ?1 AND user_id = ?2",
                                  {project, user_id}, sql::decode_text);
    // No row just means that the user is not a member yet, in which case the two guards below have
    // nothing to protect.
    std::optional<std::string> now_role;
    if (current) now_role = *current;
    else if (current.error().kind() != sql::DbError::Kind::QueryReturnedNoRows)
      return std::unexpected(db::internal(std::move(current).error()));
    if (now_role) {
      // Tested before the admin guard, so removing a sole member who is also the sole admin is
      // reported as `last_member`.
      if (!base && TROV_TRY(count(conn, "SELECT COUNT(*) FROM members WHERE project_id = ?1", project)) <= 1)
        return std::unexpected(db::refusal(409, "last_member", fmt::format("{} is the project's only member", user),
                                           "add someone else as an admin first"));
      // Applies only when an admin is removed or moved to a lower level. With two admins the count
      // is 2 and the change passes; with one it is refused. Moving from built-in admin to a custom
      // role that has the Admin ability keeps the level and passes.
      if (*now_role == "admin" && (!base || *base != Role::Admin) &&
          TROV_TRY(count(conn, "SELECT COUNT(*) FROM members WHERE project_id = ?1 AND role = 'admin'", project)) <= 1)
        return std::unexpected(db::refusal(409, "last_admin", fmt::format("{} is the project's only admin", user),
                                           "make someone else an admin first"));
    }
    // The upsert covers both a new member and a changed one. It overwrites `custom_role` too, so
    // moving to a built-in role clears the old custom name.
    if (base)
      TROV_TRY(db::api(conn.execute(
          "INSERT INTO members (project_id, user_id, role, custom_role) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (project_id, "
          "user_id) DO UPDATE SET role = excluded.role, custom_role = excluded.custom_role",
          {project, user_id, std::string(role_json(*base)), custom})));
    else
      TROV_TRY(db::api(conn.execute("DELETE FROM members WHERE project_id = ?1 AND user_id = ?2", {project, user_id})));
    json::Value detail = json::Value::object();
    detail.set("user", std::string(user));
    // The event names the custom role if there is one, else the built-in role, and holds null for
    // a removal.
    detail.set("role", custom ? json::Value(*custom) : base ? json::Value(std::string(role_name(*base))) : json::Value());
    return db::api(db::insert_event(conn, caller, project, "member.set", std::move(detail)));
  });
}

// The left joins keep members who have no custom role or no avatar; an inner join would drop them
// from the list.
db::ApiResult<std::vector<Member>> list_members(sql::Conn& conn, int64_t project_id) {
  return db::api(db::query_all<Member>(
      conn,
      "SELECT u.name, m.role, m.custom_role, r.abilities, a.etag FROM members m JOIN users u ON u.id = m.user_id LEFT "
      "JOIN project_roles r ON r.project_id = m.project_id AND r.name = m.custom_role LEFT JOIN avatars a ON a.user_id "
      "= u.id WHERE m.project_id = ?1 ORDER BY u.name",
      project_id, [](const sql::Row& r) -> sql::DbResult<Member> {
        Member m;
        m.user = TROV_TRY(r.get_string(0));
        m.role = db::parse_role_level(TROV_TRY(r.get_string(1))).value_or(Role::Read);
        auto custom = TROV_TRY(r.get_opt_string(2));
        auto abilities = TROV_TRY(r.get_opt_string(3));
        auto etag = TROV_TRY(r.get_opt_string(4));
        // The custom role is shown only if its definition was found as well. Otherwise the member
        // is listed with the built-in level from the row and that level's abilities.
        if (custom && abilities) {
          m.role_name = *custom;
          m.abilities = abilities_of_text(abilities);
        } else {
          m.role_name = std::string(role_name(m.role));
          m.abilities = abilities_of_set(role_abilities(m.role));
        }
        // The etag in the query changes the URL whenever the etag changes, so a copy cached under
        // the old URL is not reused.
        m.avatar_url = etag ? fmt::format("/-/avatar/{}?v={}", m.user, *etag) : fmt::format("/-/avatar/{}", m.user);
        return m;
      }));
}

db::ApiResult<std::vector<ProjectRole>> list_project_roles(sql::Conn& conn, int64_t project_id) {
  std::vector<ProjectRole> out;
  for (const auto& [role, description] : BUILTIN) {
    // Holders of a custom role carry a built-in level as well, so `custom_role IS NULL` keeps them
    // from being counted here and again under their custom role.
    int64_t n = TROV_TRY(count(conn,
                               "SELECT COUNT(*) FROM members WHERE project_id = ?1 AND role = ?2 AND custom_role IS NULL",
                               {project_id, std::string(role_json(role))}));
    out.push_back({std::string(role_name(role)), abilities_of_set(role_abilities(role)), std::string(description), true, static_cast<uint32_t>(n)});
  }
  struct Row {
    std::string name, abilities, description;
  };
  auto rows = TROV_TRY(db::api(db::query_all<Row>(
      conn, "SELECT name, abilities, description FROM project_roles WHERE project_id = ?1 ORDER BY name", project_id,
      [](const sql::Row& r) -> sql::DbResult<Row> {
        return Row{TROV_TRY(r.get_string(0)), TROV_TRY(r.get_string(1)), TROV_TRY(r.get_string(2))};
      })));
  for (auto& row : rows) {
    int64_t n = TROV_TRY(count(conn, "SELECT COUNT(*) FROM members WHERE project_id = ?1 AND custom_role = ?2",
                               {project_id, row.name}));
    out.push_back({row.name, abilities_of_text(row.abilities), row.description, false, static_cast<uint32_t>(n)});
  }
  return out;
}

// Creates or redefines a custom role. The checks that need no database come first, outside the
// transaction.
db::ApiResult<void> set_project_role(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                                     std::string_view raw_name, const SetProjectRole& role) {
  std::string name = trim(raw_name);
  if (auto ok = check_name("role", name); !ok) return std::unexpected(db::bad_request(ok.error().display()));
  if (db::parse_role_level(name))
    return std::unexpected(db::refusal(409, "builtin_role", fmt::format("{} is a built-in role and can't be changed", name),
                                       "define a role with another name"));
  // The limit applies to the description as sent, counted in code points before trimming; the
  // trimmed text is what gets stored.
  if (scalar_count(role.description) > 300)
    return std::unexpected(db::bad_request("a role's description is at most 300 characters"));
  AbilitySet set = abilities_from_list(role.abilities);
  int64_t project = access.project_id;
  return in_transaction(conn, [&]() -> db::ApiResult<void> {
    // Counts the admins who would remain whatever happens to this role. The `IS NULL` branch is
    // needed because in SQL `NULL != ?2` is not true, so built-in admins would otherwise be left
    // out.
    int64_t others = TROV_TRY(count(
        conn,
        "SELECT COUNT(*) FROM members WHERE project_id = ?1 AND role = 'admin' AND (custom_role IS NULL OR custom_role != ?2)",
        {project, name}));
    // If the only admins hold this role, the new ability set must keep Admin. One built-in admin
    // elsewhere makes `others` 1 and allows the change.
    if (!(set & ability_bit(Ability::Admin)) && others == 0)
      return std::unexpected(db::refusal(
          409, "last_admin", fmt::format("taking admin away from {} would leave the project without an admin", name)));
    // Redefining a role keeps its first `created_at`, since the conflict branch updates only the
    // abilities and the description.
    TROV_TRY(db::api(conn.execute(
        "INSERT INTO project_roles (project_id, name, abilities, description, created_at) VALUES (?1, ?2, ?3, ?4, ?5) ON "
        "CONFLICT (project_id, name) DO UPDATE SET abilities = excluded.abilities, description = excluded.description",
        {project, name, format_abilities(set), trim(role.description), format_now_rfc3339()})));
    // Brings the holders' stored level in line with the new abilities. Skipping this would leave
    // the admin guards and the member list working from the old level.
    TROV_TRY(db::api(conn.execute("UPDATE members SET role = ?3 WHERE project_id = ?1 AND custom_role = ?2",
                                  {project, name, std::string(role_json(implied_role(set)))})));
    json::Value detail = json::Value::object();
    detail.set("role", name);
    json::Value names = json::Value::array();
    for (Ability a : abilities_of_set(set)) names.push(std::string(ability_name(a)));
    detail.set("abilities", std::move(names));
    return db::api(db::insert_event(conn, caller, project, "role.set", std::move(detail)));
  });
}

db::ApiResult<void> delete_project_role(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                                        std::string_view name) {
  int64_t project = access.project_id;
  return in_transaction(conn, [&]() -> db::ApiResult<void> {
    // A role in use is not deleted, as its holders would keep a `custom_role` with no definition
    // behind it. Their names are fetched, not just counted, for the message.
    auto holders = TROV_TRY(db::api(db::query_all<std::string>(
        conn,
        "SELECT u.name FROM members m JOIN users u ON u.id = m.user_id WHERE m.project_id = ?1 AND m.custom_role = ?2 "
        "ORDER BY u.name",
        {project, std::string(name)}, sql::decode_text)));
    if (!holders.empty()) {
      std::string joined;
      for (const auto& h : holders) joined += (joined.empty() ? "" : ", ") + h;
      return std::unexpected(db::refusal(409, "role_in_use", fmt::format("{} still have the role {}", joined, name),
                                         "give them another role first with `trov project member add <user> --role <role>`"));
    }
    uint64_t n = TROV_TRY(db::api(
        conn.execute("DELETE FROM project_roles WHERE project_id = ?1 AND name = ?2", {project, std::string(name)})));
    // Existence is judged by the number of deleted rows, which saves a separate lookup; zero means
    // there was no such role and no event is written.
    if (n == 0) return std::unexpected(db::refusal(404, "not_found", fmt::format("no role {} in this project", name)));
    json::Value detail = json::Value::object();
    detail.set("role", std::string(name));
    return db::api(db::insert_event(conn, caller, project, "role.delete", std::move(detail)));
  });
}

}  // namespace trov::ops
