#pragma once

// API tokens: the token text (shown once, never stored), its SHA-256 digest
// (the only form the database keeps), issuing, listing and authentication.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/roles.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::db {

inline constexpr std::string_view TOKEN_PREFIX = "trov_";

struct TokenOptions {
  std::optional<int64_t> project_id;
  std::string label;
  std::optional<std::string> persona;
  std::optional<std::string> expires_at;
  Role scope = Role::Admin;
};

struct TokenInfo {
  int64_t id = 0;
  std::string label;
  Role scope = Role::Read;
  std::optional<std::string> project;
  std::optional<std::string> persona;
  std::string created_at;
  std::optional<std::string> last_used_at;
  std::optional<std::string> expires_at;
  bool revoked = false;
  bool current = false;
  bool operator==(const TokenInfo&) const = default;
};

// The prefix, then 32 random bytes in URL-safe base64 without padding.
std::string new_token_secret(std::string_view prefix = TOKEN_PREFIX);
// SHA-256 of the text, 64 lowercase hex digits.
std::string token_hash(std::string_view token);

sql::DbResult<std::string> insert_token(sql::Conn& conn, int64_t user_id, const TokenOptions& options);
// Scope admin, no project limit, no persona, no expiry.
sql::DbResult<std::string> insert_full_token(sql::Conn& conn, int64_t user_id, std::string_view label);
sql::DbResult<std::vector<TokenInfo>> list_tokens(sql::Conn& conn, int64_t user_id, int64_t current_token_id);
ApiResult<Caller> authenticate_token(sql::Conn& conn, std::string_view token,
                                     const std::optional<std::string>& persona);

}  // namespace trov::db
