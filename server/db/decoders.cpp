#include "server/db/decoders.h"

namespace trov::db {

using sql::DbResult;

DbResult<ProjectAccessRow> decode_row_project_access(const sql::Row& r) {
  ProjectAccessRow a;
  a.id = TROV_TRY(r.get_i64(0));
  a.rules = TROV_TRY(r.get_string(1));
  a.member_role = TROV_TRY(r.get_opt_string(2));
  a.org_role = TROV_TRY(r.get_opt_string(3));
  a.custom_role = TROV_TRY(r.get_opt_string(4));
  a.custom_abilities = TROV_TRY(r.get_opt_string(5));
  return a;
}

DbResult<TokenAuthRow> decode_row_token_auth(const sql::Row& r) {
  TokenAuthRow t;
  t.token_id = TROV_TRY(r.get_i64(0));
  t.user_id = TROV_TRY(r.get_i64(1));
  t.user = TROV_TRY(r.get_string(2));
  t.is_admin = TROV_TRY(r.get_bool(3));
  t.scope = TROV_TRY(r.get_string(4));
  t.project_id = TROV_TRY(r.get_opt_i64(5));
  t.persona = TROV_TRY(r.get_opt_string(6));
  t.expires_at = TROV_TRY(r.get_opt_string(7));
  t.site_admin = TROV_TRY(r.get_bool(8));
  return t;
}

DbResult<TokenInfo> decode_row_token_info(const sql::Row& r, int64_t current_token_id) {
  TokenInfo t;
  std::string scope = TROV_TRY(r.get_string(2));
  auto role = parse_role(scope);
  t.scope = role ? *role : Role::Read;
  t.id = TROV_TRY(r.get_i64(0));
  t.label = TROV_TRY(r.get_string(1));
  t.project = TROV_TRY(r.get_opt_string(3));
  t.persona = TROV_TRY(r.get_opt_string(4));
  t.created_at = TROV_TRY(r.get_string(5));
  t.last_used_at = TROV_TRY(r.get_opt_string(6));
  t.expires_at = TROV_TRY(r.get_opt_string(7));
  t.revoked = TROV_TRY(r.get_bool(8));
  t.current = t.id == current_token_id;
  return t;
}

DbResult<UserFlags> decode_row_user_flags(const sql::Row& r) {
  UserFlags u;
  u.name = TROV_TRY(r.get_string(0));
  u.is_admin = TROV_TRY(r.get_bool(1));
  u.site_admin = TROV_TRY(r.get_bool(2));
  return u;
}

DbResult<std::pair<std::string, std::string>> decode_row_text2(const sql::Row& r) {
  std::string a = TROV_TRY(r.get_string(0));
  std::string b = TROV_TRY(r.get_string(1));
  return std::pair{std::move(a), std::move(b)};
}

}  // namespace trov::db
