#pragma once

// Changeset namespaces of a project and who may use them. A NamespaceAccess
// is the per-request snapshot of a project's namespaces and grants; every
// visibility question is answered from it in memory.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/roles.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::db {

// Read or write; none is the absence of access.
enum class NsAccess : uint8_t { Read = 0, Write = 1, None = 255 };

struct Grant {
  std::string principal;  // "public", "members" or "user:<name>"
  Role access = Role::Read;
};

struct NamespaceAccess {
  std::string user;
  std::map<std::string, bool, std::less<>> namespaces;  // name -> listed
  std::map<std::string, std::vector<std::pair<std::string, NsAccess>>, std::less<>> grants;
  bool is_anonymous = true;
  bool is_member = false;
  bool project_admin = false;
};

sql::DbResult<NamespaceAccess> load_namespace_access(sql::Conn& conn, const ProjectAccess& access,
                                                     const Caller& caller);

NsAccess namespace_access_level(const NamespaceAccess& na, std::string_view ns);
bool namespace_exists(const NamespaceAccess& na, std::string_view ns);
bool namespace_visible(const NamespaceAccess& na, std::string_view ns);
bool changeset_visible(const NamespaceAccess& na, const Caller& caller, int64_t owner_id, std::string_view ns);
// The grants that apply to a name: its own, then each ancestor's.
std::vector<std::pair<std::string, NsAccess>> namespace_grants_for(const NamespaceAccess& na, std::string_view ns);

// May the caller file a changeset under this namespace.
ApiResult<void> check_namespace_use(const NamespaceAccess& na, std::string_view ns);
ApiResult<void> parse_grant_principal(std::string_view principal);
// Creates or reconfigures a shared namespace; the grants replace the old ones.
ApiResult<void> set_namespace(sql::Conn& conn, int64_t project_id, std::string_view ns, bool listed,
                              const std::vector<Grant>& grants);
// Namespaces that changesets in flight use.
sql::DbResult<std::vector<std::string>> active_namespaces(sql::Conn& conn, int64_t project_id);

}  // namespace trov::db
