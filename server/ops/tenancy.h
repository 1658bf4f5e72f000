#pragma once

// Organisations and the naming of projects. An organisation is named like an
// internet domain, owns projects and has members (member, admin, owner); people
// join by invitation, by the organisation's join token or by being added, and
// every user may have a personal organisation under a fixed domain. One
// process-wide switch, off at start, turns organisations on: project names
// then read "<organization>/<name>". Every operation works inside its caller's
// database operation and opens no transaction of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::tenancy {

using db::ApiResult;

// The switch. Turning it on also installs the project-name check of project
// creation and the strict outbound URL policy; turning it off removes both.
bool organisations_enabled();
void set_organisations_enabled(bool on);

// The domain under which personal organisations are named:
// TROV_PERSONAL_ORG_SUFFIX, else "users.trov.local".
const std::string& personal_org_suffix();
// The user's name with ASCII capitals lowered, ".", the suffix.
std::string personal_org_name(std::string_view user);

enum class OrgRole { Member = 0, Admin = 1, Owner = 2 };
std::string_view role_text(OrgRole r);
// "owner" and "admin" as such; any other text is member.
OrgRole read_role(std::string_view text);

struct Org {
  int64_t id = 0;
  std::string name;
  std::optional<int64_t> personal_user_id;
  std::string description;
  bool auto_join = false;
  std::string created_at;
  std::optional<std::string> join_token;
  bool operator==(const Org&) const = default;
};

struct OrgInvite {
  int64_t org_id = 0;
  std::string email;
  OrgRole role = OrgRole::Member;
  std::string invited_by;  // the inviter's name; empty when that user is gone
  std::string expires_at;
  bool operator==(const OrgInvite&) const = default;
};

inline constexpr int64_t INVITE_SECS = 1209600;

bool is_domain_name(std::string_view name);
bool is_personal_domain(std::string_view name);

ApiResult<std::optional<Org>> find_org_by_name(sql::Conn& conn, std::string_view name);
ApiResult<std::optional<Org>> find_org_by_join_token(sql::Conn& conn, std::string_view token);
ApiResult<int64_t> create_org(sql::Conn& conn, std::string_view name, int64_t user_id, bool personal);
ApiResult<Org> personal_org(sql::Conn& conn, int64_t user_id);
// Personal organisation first, then by name.
ApiResult<std::vector<std::pair<Org, OrgRole>>> orgs_of_user(sql::Conn& conn, int64_t user_id);
ApiResult<std::optional<std::string>> set_join_token(sql::Conn& conn, int64_t org_id, bool enabled);

ApiResult<std::optional<OrgRole>> org_role(sql::Conn& conn, int64_t org_id, int64_t user_id);
ApiResult<int64_t> owner_count(sql::Conn& conn, int64_t org_id);
ApiResult<void> upsert_org_member(sql::Conn& conn, int64_t org_id, int64_t user_id, OrgRole role);
// Both refuse to take away the last owner.
ApiResult<void> set_org_role(sql::Conn& conn, int64_t org_id, int64_t user_id, OrgRole role);
ApiResult<void> remove_org_member(sql::Conn& conn, int64_t org_id, int64_t user_id);
// True when the user was added; a member keeps the role it has.
ApiResult<bool> join_org(sql::Conn& conn, int64_t org_id, int64_t user_id, OrgRole role);

// Lower-case hex SHA-256 of the trimmed text.
std::string hash_token(std::string_view token);
// The new token, shown once; only its hash is kept.
ApiResult<std::string> create_invite(sql::Conn& conn, int64_t org_id, std::string_view email, OrgRole role,
                                     int64_t invited_by);
ApiResult<std::optional<OrgInvite>> find_invite(sql::Conn& conn, std::string_view token);
ApiResult<OrgInvite> accept_invite(sql::Conn& conn, std::string_view token, int64_t user_id);
ApiResult<void> withdraw_invite(sql::Conn& conn, int64_t org_id, std::string_view email);
// Unexpired, newest first, then by address.
ApiResult<std::vector<OrgInvite>> pending_invites(sql::Conn& conn, int64_t org_id);

ApiResult<void> check_project_name_form(std::string_view name);
// With the switch on: the id of the organisation that will own the project.
ApiResult<int64_t> check_project_name(sql::Conn& conn, const db::Caller& caller, std::string_view name);
std::optional<std::pair<std::string, std::string>> split_project_name(std::string_view name);
std::string qualify_project_name(const db::Caller& caller, std::string_view name);
std::string display_project_name(std::string_view name);

}  // namespace trov::tenancy
