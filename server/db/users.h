#pragma once

// Users and personas: creating a user, finding one by name, the full-scope
// caller of a user acting as a persona, and finding or creating a persona.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/identity.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"
#include "server/sql/db.h"

namespace trov::db {

// The twelve placeholder avatar keys, in their fixed order.
inline constexpr std::string_view PLACEHOLDER_AVATARS[12] = {"ink",  "ginger", "slate", "teal",  "lilac",  "rose",
                                                              "noir", "sky",    "snow",  "cocoa", "forest", "coral"};

// One user as the API shows it.
using UserInfo = api::UserInfo;

// The placeholder a user without an avatar row shows: entry FNV-1a-64(name)
// mod 12 of the palette.
std::string_view default_placeholder(std::string_view name);
// Whether the text is one of the palette's ids (exact case).
bool is_placeholder_name(std::string_view text);

// The avatar URL of a user: "/-/avatar/{name}?v={version}", the version
// being the avatar's etag, or without one "p-" and a placeholder picked by
// the FNV-1a hash of the name.
std::string avatar_url_from_etag(std::string_view name, const std::optional<std::string>& etag);

ApiResult<int64_t> create_user(sql::Conn& conn, std::string_view name, bool is_admin);
ApiResult<int64_t> user_id_by_name(sql::Conn& conn, std::string_view name);
// A missing user is the no-rows error.
sql::DbResult<UserInfo> user_info(sql::Conn& conn, int64_t user_id);
// The caller of web sessions and queued work: scope admin, no token.
sql::DbResult<Caller> user_and_persona_names(sql::Conn& conn, int64_t user_id, int64_t persona_id);
ApiResult<int64_t> ensure_persona(sql::Conn& conn, int64_t user_id, std::string_view name);
// Stores a placeholder avatar for the user (insert or replace).
sql::DbResult<void> set_placeholder_avatar(sql::Conn& conn, int64_t user_id, std::string_view key);

// The first administrator of a new server and that person's token, in one
// transaction on either back end, so that a failure leaves no user behind;
// refused once the database has any user.
ApiResult<std::string> create_first_admin(const sql::Db& db, std::string_view name);
// The same inside the caller's transaction.
ApiResult<std::string> initial_admin_token(sql::Conn& conn, std::string_view name);

}  // namespace trov::db
