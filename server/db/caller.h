#pragma once

// Who a request runs for (Caller) and what that caller may do on one project
// (ProjectAccess): role levels, the seven abilities and the token-scope masks
// as the database layer computes with them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/roles.h"

namespace trov::db {

// The caller of one request; every transaction attempt works on its own copy.
struct Caller {
  std::optional<int64_t> project_limit;  // the project a project-limited token is bound to
  std::string user;                      // "anonymous" when not signed in
  std::string persona;
  std::optional<std::string> expires_at;  // expiry of the authenticating token
  int64_t user_id = 0;                    // 0: not signed in
  int64_t persona_id = 0;
  int64_t token_id = 0;  // 0: not from a token
  bool admin = false;    // server administrator for this request
  bool site_admin = false;
  Role scope = Role::Read;
};

// The caller of a request without a token.
Caller anonymous_caller();

// The effective access of one caller to one project.
struct ProjectAccess {
  std::string name;       // the project name as requested
  std::string role_name;  // the role as messages show it
  // projects.rules as stored (JSON text), and the two fields access needs
  // of it: a text that does not read gives the defaults (private, no owners).
  std::string rules_json;
  bool rules_public = false;
  std::vector<std::string> path_owner_users;  // users of every path_owners entry
  int64_t project_id = 0;
  bool is_member = false;  // a member role or an organisation role
  Role role = Role::Read;  // capped by the token scope
  AbilitySet abilities = 0;  // cut by the scope mask
};

// A built-in role word ("read", "viewer", "write", "developer", "admin"),
// or none for any other text (such as the name of a custom role).
std::optional<Role> parse_role_level(std::string_view text);

// The role an organisation role text gives: owner and admin are admin,
// member is write; any other text gives nothing.
std::optional<Role> org_role_level(std::string_view text);

// The abilities a token scope lets through: byte `scope` of 0x7F3F00.
inline AbilitySet scope_mask(Role scope) {
  return static_cast<AbilitySet>((0x7F3F00u >> (8 * static_cast<unsigned>(scope))) & 0xFF);
}

// "an" before a role name starting with a lowercase vowel, else "a".
std::string_view article(std::string_view role_name);

// What a refusal says the missing ability would allow ("land changesets and
// move refs").
std::string_view ability_phrase(Ability a);

}  // namespace trov::db
