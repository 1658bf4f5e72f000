/*
 * Decides who may see and use the namespaces of a project, and stores their settings.
 * load_namespace_access reads the project's namespaces and grants into one snapshot, and the
 * access checks then work on that snapshot without the database, so later changes show only after
 * another load. Namespaces under ~user belong to that user alone, while shared ones take their
 * access from grants on themselves and on their parents.
 */
#include "server/db/namespaces.h"

#include <fmt/format.h>

#include "core/names.h"
#include "core/quote.h"
#include "server/db/rows.h"

namespace trov::db {

using sql::DbResult;

namespace {
// Namespaces know only read and write, so every role other than Read, Admin included, counts as
// Write.
NsAccess access_of(Role r) { return r == Role::Read ? NsAccess::Read : NsAccess::Write; }

// Write is higher than read; none is lowest.
NsAccess higher(NsAccess a, NsAccess b) {
  // None is handled first, so the comparison below only has to order Read and Write.
  if (a == NsAccess::None) return b;
  if (b == NsAccess::None) return a;
  return a > b ? a : b;
}
}  // namespace

// Builds the snapshot with two queries, whatever the number of namespaces. Grants are grouped by
// the exact namespace they were set on; inheritance is worked out later, in namespace_grants_for.
DbResult<NamespaceAccess> load_namespace_access(sql::Conn& conn, const ProjectAccess& access, const Caller& caller) {
  NamespaceAccess na;
  na.user = caller.user;
  // User id 0 stands for a caller who is not signed in.
  na.is_anonymous = caller.user_id == 0;
  na.is_member = access.is_member;
  na.project_admin = access.role == Role::Admin;
  TROV_TRY(for_each_row(conn, "SELECT name, listed FROM namespaces WHERE project_id = ?1", {access.project_id},
                        [&](const sql::Row& r) -> DbResult<void> {
                          std::string name = TROV_TRY(r.get_string(0));
                          na.namespaces[std::move(name)] = TROV_TRY(r.get_bool(1));
                          return {};
                        }));
  TROV_TRY(for_each_row(
      conn, "SELECT namespace, principal, access FROM namespace_grants WHERE project_id = ?1", {access.project_id},
      [&](const sql::Row& r) -> DbResult<void> {
        std::string ns = TROV_TRY(r.get_string(0));
        std::string principal = TROV_TRY(r.get_string(1));
        std::string text = TROV_TRY(r.get_string(2));
        auto role = parse_role(text);
        // Access text that does not parse as a role counts as Read, so an unknown value never
        // gives write access.
        na.grants[ns].emplace_back(std::move(principal), access_of(role ? *role : Role::Read));
        return {};
      }));
  return na;
}

// A personal namespace needs no row. For a shared one only the top segment is looked up: with
// "design" stored, "design/icons" exists too, even without a row of its own.
bool namespace_exists(const NamespaceAccess& na, std::string_view ns) {
  if (personal_namespace_owner(ns)) return true;
  return na.namespaces.find(first_path_segment(ns)) != na.namespaces.end();
}

// Collects grants from the namespace itself up to its top level: for "a/b/c" those of "a/b/c",
// then "a/b", then "a". A principal granted at several levels appears once for each.
std::vector<std::pair<std::string, NsAccess>> namespace_grants_for(const NamespaceAccess& na, std::string_view ns) {
  std::vector<std::pair<std::string, NsAccess>> out;
  std::optional<std::string_view> name = ns;
  while (name) {
    auto it = na.grants.find(*name);
    if (it != na.grants.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    name = parent_path(*name);
  }
  return out;
}

// The highest grant that applies decides, so a read grant on a sub-namespace cannot lower a write
// grant on its parent.
NsAccess namespace_access_level(const NamespaceAccess& na, std::string_view ns) {
  // This comes before the project admin rule, so even an admin gets None in another user's
  // personal namespace.
  if (auto owner = personal_namespace_owner(ns))
    return !na.is_anonymous && na.user == *owner ? NsAccess::Write : NsAccess::None;
  if (!namespace_exists(na, ns)) return NsAccess::None;
  if (na.project_admin) return NsAccess::Write;
  NsAccess best = NsAccess::None;
  for (const auto& [principal, access] : namespace_grants_for(na, ns)) {
    // The 5 is the length of "user:". An anonymous caller can match only "public", whatever name
    // the snapshot holds.
    bool applies = principal == "public" || (principal == "members" && na.is_member) ||
                   (!na.is_anonymous && principal.starts_with("user:") && principal.substr(5) == na.user);
    if (applies) best = higher(best, access);
  }
  return best;
}

bool namespace_visible(const NamespaceAccess& na, std::string_view ns) {
  return check_namespace(ns).has_value() && namespace_exists(na, ns) &&
         namespace_access_level(na, ns) != NsAccess::None;
}

// Owners see their own changesets even in a namespace they cannot read. The test against 0 keeps
// an anonymous caller from passing as the owner of a changeset with owner id 0.
bool changeset_visible(const NamespaceAccess& na, const Caller& caller, int64_t owner_id, std::string_view ns) {
  if (caller.user_id != 0 && caller.user_id == owner_id) return true;
  return namespace_access_level(na, ns) != NsAccess::None;
}

// Any access above None is enough here, so a caller who needs write access must check the level
// separately. Another user's personal namespace gives 403; a shared one that is missing or gives
// no access gives 404.
ApiResult<void> check_namespace_use(const NamespaceAccess& na, std::string_view ns) {
  if (auto ok = check_namespace(ns); !ok) return std::unexpected(bad_request(ok.error().display()));
  if (auto owner = personal_namespace_owner(ns); owner && (na.is_anonymous || *owner != na.user))
    return std::unexpected(refusal(403, "forbidden", "you can only use your own personal namespace",
                                   fmt::format("yours is ~{}; put a sub-namespace under it, like ~{}/design",
                                               na.user, na.user)));
  bool exists = namespace_exists(na, ns);
  if (exists && namespace_access_level(na, ns) != NsAccess::None) return {};
  std::string_view top = first_path_segment(ns);
  // The longer hint is for a sub-namespace whose top level is not stored, such as "design/icons"
  // without "design", where creating the top level is what helps.
  std::string hint = top == ns || exists
                         ? "list namespaces with `trov namespace list`"
                         : fmt::format("a sub-namespace needs its top-level namespace {}; list them with `trov "
                                       "namespace list`",
                                       trov::quoted(top));
  return std::unexpected(
      refusal(404, "not_found", fmt::format("no namespace {} you can use", trov::quoted(ns)), std::move(hint)));
}

// Checks only the form of the principal. A user name that is well formed passes whether or not
// such a user exists.
ApiResult<void> parse_grant_principal(std::string_view principal) {
  if (principal == "members" || principal == "public") return {};
  if (principal.starts_with("user:")) {
    if (auto ok = check_name("user", principal.substr(5)); !ok)
      return std::unexpected(bad_request(ok.error().display()));
    return {};
  }
  return std::unexpected(
      bad_request(fmt::format("unknown principal {}", trov::quoted(principal)), "use members, public or user:<name>"));
}

// Creates or updates a namespace and replaces its whole grant list, so a principal left out of
// `grants` loses the grant it had here. Every check comes before the first write, and a refused
// request therefore changes nothing.
ApiResult<void> set_namespace(sql::Conn& conn, int64_t project_id, std::string_view ns, bool listed,
                              const std::vector<Grant>& grants) {
  if (first_path_segment(ns).starts_with("~"))
    return std::unexpected(bad_request("personal namespaces (~user) cannot be configured",
                                       "everything under ~you is private to you; use a shared namespace to share"));
  if (auto ok = check_namespace(ns); !ok) return std::unexpected(bad_request(ok.error().display()));
  std::string_view top = first_path_segment(ns);
  // A sub-namespace inherits from its top level and exists only through it, so that row must be
  // there first. Levels in between are not required: "a/b/c" needs only "a".
  if (top != ns) {
    int64_t n = TROV_TRY(api(query_row<int64_t>(conn, "SELECT COUNT(*) FROM namespaces WHERE project_id = ?1 AND name = ?2",
                                            {project_id, top}, [](const sql::Row& r) { return r.get_i64(0); })
                             ));
    if (n == 0)
      return std::unexpected(
          refusal(404, "not_found", fmt::format("no namespace {} for {} to inherit from", trov::quoted(top), trov::quoted(ns)),
                  fmt::format("create it first with `trov namespace set {} --grant ...`", top)));
  }
  for (const Grant& g : grants) {
    TROV_TRY(parse_grant_principal(g.principal));
    if (g.access == Role::Admin) return std::unexpected(bad_request("namespace grants are read or write"));
  }
  auto write = [&]() -> DbResult<void> {
    // On an existing row only `listed` changes; created_at keeps its first value.
    TROV_TRY(conn.execute(
        "INSERT INTO namespaces (project_id, name, listed, created_at) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (project_id, name) DO UPDATE SET listed = excluded.listed",
        {project_id, ns, int64_t(listed), format_now_rfc3339()}));
    TROV_TRY(conn.execute("DELETE FROM namespace_grants WHERE project_id = ?1 AND namespace = ?2", {project_id, ns}));
    for (const Grant& g : grants)
      TROV_TRY(conn.execute(
          "INSERT INTO namespace_grants (project_id, namespace, principal, access) VALUES (?1, ?2, ?3, ?4)",
          {project_id, ns, g.principal, role_json(g.access)}));
    return {};
  };
  return api(write());
}

// Returns each namespace that has an active or conflicted changeset once, in no set order. Access
// is not considered, so results meant for a caller still need filtering.
DbResult<std::vector<std::string>> active_namespaces(sql::Conn& conn, int64_t project_id) {
  return query_all<std::string>(
      conn, "SELECT DISTINCT namespace FROM changesets WHERE project_id = ?1 AND state IN ('active', 'conflicted')",
      {project_id}, [](const sql::Row& r) { return r.get_string(0); });
}

}  // namespace trov::db
