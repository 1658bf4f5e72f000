#pragma once

// Row decoders: one pure function per statement shape, reading columns by
// zero-based index. A bad column is DbError::Conversion with its index.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "server/db/access.h"
#include "server/db/tokens.h"
#include "server/sql/conn.h"

namespace trov::db {

struct TokenAuthRow {
  int64_t token_id = 0;
  int64_t user_id = 0;
  std::string user;
  bool is_admin = false;
  std::string scope;
  std::optional<int64_t> project_id;
  std::optional<std::string> persona;
  std::optional<std::string> expires_at;
  bool site_admin = false;
};

struct UserFlags {
  std::string name;
  bool is_admin = false;
  bool site_admin = false;
};

// p.id, p.rules, member role, organisation role, custom role, its abilities.
sql::DbResult<ProjectAccessRow> decode_row_project_access(const sql::Row& r);
// t.id, u.id, u.name, u.is_admin, t.scope, t.project_id, t.persona, t.expires_at, u.site_admin.
sql::DbResult<TokenAuthRow> decode_row_token_auth(const sql::Row& r);
// t.id, t.label, t.scope, p.name, t.persona, t.created_at, t.last_used_at, t.expires_at, t.revoked;
// a scope that is not a role word reads as read.
sql::DbResult<TokenInfo> decode_row_token_info(const sql::Row& r, int64_t current_token_id);
// name, is_admin, site_admin.
sql::DbResult<UserFlags> decode_row_user_flags(const sql::Row& r);
// Two texts.
sql::DbResult<std::pair<std::string, std::string>> decode_row_text2(const sql::Row& r);

}  // namespace trov::db
