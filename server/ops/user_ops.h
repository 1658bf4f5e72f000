#pragma once

// The operations behind the persona and user-administration routes: a
// user's personas, listing, creating and disabling users, full tokens issued
// to a user and an administrator acting as someone else. Each is one unit of
// work that a handler runs on the blocking pool for the authenticated caller
// (on PostgreSQL in one transaction); only the creation of a user opens a
// transaction of its own, on both back ends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/identity.h"
#include "api/identity_bodies.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::identity_ops {

using db::ApiResult;
using db::Caller;

// The caller's personas, by name.
ApiResult<std::vector<api::PersonaInfo>> list_personas(sql::Conn& conn, const Caller& caller);
// Makes the persona when the user lacks it (an existing one stays as it is)
// and answers it.
ApiResult<api::PersonaInfo> create_persona(sql::Conn& conn, const Caller& caller, const api::CreatePersona& body);

// Every user, disabled ones too, by name, with avatar and upload total.
ApiResult<std::vector<api::UserInfo>> admin_list_users(sql::Conn& conn);
// A new user with a first full token that never outlives the caller's.
ApiResult<api::IssuedToken> admin_create_user(sql::Conn& conn, const Caller& caller, const api::CreateUser& body);
// Sets or clears the user's disabled mark.
ApiResult<api::UserInfo> admin_disable_user(sql::Conn& conn, const Caller& caller, std::string_view name,
                                            bool disabled);
// A full token for the named user: one's own with a full token, anyone's
// for a server admin.
ApiResult<api::IssuedToken> admin_issue_token(sql::Conn& conn, const Caller& caller, std::string_view name);
// A token of the named ordinary user for an administrator, for 1 to 72
// hours and never beyond the administrator's own token.
ApiResult<api::IssuedToken> admin_impersonate(sql::Conn& conn, const Caller& caller, std::string_view name,
                                              const api::ImpersonateRequest& body);

}  // namespace trov::identity_ops

namespace trov::webauth {

// Whether the caller may act as the target user: an administrator (server
// or site admin, admin-scope token without a project limit) acting as an
// enabled user other than itself who is neither kind of admin. On
// acceptance the target has the persona "human" and its id is given back;
// on refusal, none.
db::ApiResult<std::optional<int64_t>> acting_as_identity(sql::Conn& conn, const db::Caller& caller,
                                                         int64_t target_id);

}  // namespace trov::webauth
