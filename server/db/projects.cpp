/*
 * Creates projects and lists the ones a caller may read. An installable name check, shared by the
 * whole process behind a mutex, decides both how names are judged and whether organisations count
 * as enabled. Creation goes from name check to duplicate test to inserts, and ends with the team
 * namespace. Listing first narrows the candidates by SQL and then lets project_for_role decide on
 * each name.
 */
#include "server/db/projects.h"

#include <fmt/format.h>

#include <mutex>

#include "core/names.h"
#include "core/tree.h"
#include "core/quote.h"
#include "server/db/access.h"
#include "server/db/namespaces.h"
#include "server/db/rows.h"

namespace trov::db {

using sql::DbResult;

namespace {
std::mutex check_mutex;
ProjectNameCheck name_check;

// Hands out a copy, so the check itself runs without the lock and may take its time in the
// database.
ProjectNameCheck current_check() {
  std::lock_guard lock(check_mutex);
  return name_check;
}
}  // namespace

void set_project_name_check(ProjectNameCheck check) {
  std::lock_guard lock(check_mutex);
  name_check = std::move(check);
}

bool organisations_enabled() { return static_cast<bool>(current_check()); }

// Opens no transaction of its own: the writes are undone together only if the caller holds one.
ApiResult<int64_t> create_project(sql::Conn& conn, const Caller& caller, std::string_view name,
                                  std::string_view description) {
  std::optional<int64_t> org;
  if (ProjectNameCheck check = current_check()) {
    org = TROV_TRY(check(conn, caller, name));
  } else if (auto ok = check_name("project", name); !ok) {
    return std::unexpected(bad_request(ok.error().display()));
  }
  // Looking first gives the caller a 409 that carries the name; the insert alone would end in a
  // plain constraint error.
  auto existing = query_row<int64_t>(conn, "SELECT id FROM projects WHERE name = ?1", {name},
                                     [](const sql::Row& r) { return r.get_i64(0); });
  if (existing) {
    json::Value detail = json::Value::object();
    detail.set("name", name);
    return std::unexpected(
        refusal(409, "exists", fmt::format("project {} already exists", trov::quoted(name)), std::nullopt, std::move(detail)));
  }
  // Only "no rows" means the name is free; any other error stops here.
  if (existing.error().kind() != sql::DbError::Kind::QueryReturnedNoRows)
    return std::unexpected(internal(std::move(existing).error()));

  std::string now = format_now_rfc3339();
  auto write = [&]() -> DbResult<int64_t> {
    int64_t id = TROV_TRY(query_row<int64_t>(
        conn,
        "INSERT INTO projects (name, description, created_by, created_at, org_id) VALUES (?1, ?2, ?3, ?4, ?5) "
        "RETURNING id",
        {name, description, caller.user_id, now, org}, [](const sql::Row& r) { return r.get_i64(0); }));
    TROV_TRY(conn.execute("INSERT INTO members (project_id, user_id, role) VALUES (?1, ?2, 'admin')",
                          {id, caller.user_id}));
    // Revision 0 is the empty tree with no land behind it, so the project has a mainline before
    // anything lands.
    TROV_TRY(conn.execute(
        "INSERT INTO mainline (project_id, seq, tree, land_id, created_at) VALUES (?1, 0, ?2, NULL, ?3)",
        {id, object::empty_tree_id(), now}));
    return id;
  };
  int64_t id = TROV_TRY(api(write()));
  // The same namespace and grant that schema step 2 gives to projects that existed before it.
  TROV_TRY(set_namespace(conn, id, "team", true, {Grant{"members", Role::Read}}));
  return id;
}

ApiResult<std::vector<std::string>> visible_project_names(sql::Conn& conn, const Caller& caller) {
  std::vector<std::string> candidates;
  auto name_of = [](const sql::Row& r) { return r.get_string(0); };
  if (!organisations_enabled() || caller.admin) {
    candidates = TROV_TRY(api(query_all<std::string>(conn, "SELECT name FROM projects ORDER BY name", {}, name_of)
                              ));
  } else {
    // A project without an organisation has a NULL org_id, which equals nothing, so only direct
    // membership selects it.
    candidates = TROV_TRY(api(query_all<std::string>(
                              conn,
                              "SELECT p.name FROM projects p WHERE EXISTS (SELECT 1 FROM members m WHERE "
                              "m.project_id = p.id AND m.user_id = ?1) OR EXISTS (SELECT 1 FROM org_members om "
                              "WHERE om.org_id = p.org_id AND om.user_id = ?1) ORDER BY p.name",
                              {caller.user_id}, name_of)
                              ));
  }
  std::vector<std::string> kept;
  for (std::string& name : candidates) {
    // A failed check leaves the transaction usable on PostgreSQL only when
    // it ran under a savepoint.
    auto tx = conn.begin();
    if (!tx) return std::unexpected(internal(std::move(tx).error()));
    // Any error from the check leaves the name out; only a failing begin, commit or rollback ends
    // the listing.
    bool ok = project_for_role(conn, caller, name, Role::Read).has_value();
    if (ok) {
      if (auto c = tx->commit(); !c) return std::unexpected(internal(std::move(c).error()));
      kept.push_back(std::move(name));
    } else if (auto rb = tx->rollback(); !rb) {
      return std::unexpected(internal(std::move(rb).error()));
    }
  }
  return kept;
}

}  // namespace trov::db
