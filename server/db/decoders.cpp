/*
 * Turns SQL result rows into the structs that the database layer works with. A decoder reads its
 * columns by position, so the order in the SELECT and the indexes here must change together. The
 * first column that fails to read ends the decode and its error goes back to the caller. Text that
 * reads well but does not parse as an id, a role or JSON is replaced by a fallback value instead.
 */
#include "server/db/decoders.h"

#include "core/json.h"

namespace trov::db {

using sql::DbResult;

// Only a failed column read is an error. Text that is not a UUID gives a default-constructed Uuid,
// so a caller cannot tell bad text from a stored id of that value.
DbResult<Uuid> get_uuid_or_nil(const sql::Row& r, size_t column) {
  std::string text = TROV_TRY(r.get_string(column));
  auto u = Uuid::parse(text);
  return u ? *u : Uuid{};
}

// Absent text and text that does not parse both come back as nullopt.
std::optional<Uuid> parse_optional_id(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto u = Uuid::parse(*text);
  return u ? std::optional<Uuid>(*u) : std::nullopt;
}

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

// The scope stays as stored text here, while decode_row_token_info parses it into a Role.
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
  // Scope is read ahead of columns 0 and 1, so when several columns are bad the error names column
  // 2.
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

namespace {
// One JSON value with only blanks, tabs, carriage returns and line feeds
// after it.
std::optional<json::Value> read_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}
}  // namespace

DbResult<records::EventInfo> decode_row_event_info(const sql::Row& r) {
  records::EventInfo e;
  std::string detail = TROV_TRY(r.get_string(4));
  // Detail that does not parse becomes a default json::Value, so one bad event does not fail the
  // decode.
  e.detail = read_json(detail).value_or(json::Value());
  e.id = TROV_TRY(r.get_i64(0));
  e.kind = TROV_TRY(r.get_string(1));
  e.user = TROV_TRY(r.get_string(2));
  e.persona = TROV_TRY(r.get_string(3));
  e.created_at = TROV_TRY(r.get_string(5));
  return e;
}

DbResult<std::pair<std::string, std::vector<std::string>>> decode_row_view_info(const sql::Row& r) {
  std::string text = TROV_TRY(r.get_string(1));
  std::string name = TROV_TRY(r.get_string(0));
  std::vector<std::string> paths;
  if (auto v = read_json(text); v && v->as_array()) {
    for (const json::Value& p : *v->as_array()) {
      // One element that is not a string discards the whole list: ["a", 1, "b"] gives no paths,
      // not just "a". Malformed JSON and a value that is not an array also end with an empty list.
      if (!p.as_string()) {
        paths.clear();
        break;
      }
      paths.push_back(*p.as_string());
    }
  }
  return std::pair{std::move(name), std::move(paths)};
}

DbResult<UserInfo> decode_row_user_info(const sql::Row& r) {
  UserInfo u;
  u.name = TROV_TRY(r.get_string(0));
  auto etag = TROV_TRY(r.get_opt_string(5));
  u.admin = TROV_TRY(r.get_bool(1));
  u.created_at = TROV_TRY(r.get_string(2));
  u.email = TROV_TRY(r.get_opt_string(3));
  u.disabled = TROV_TRY(r.get_bool(4));
  u.avatar_url = avatar_url_from_etag(u.name, etag);
  int64_t uploaded = TROV_TRY(r.get_i64(6));
  // A negative count is clamped before the cast, because -1 converted to uint64_t would become
  // 18446744073709551615.
  u.uploaded_bytes = uploaded < 0 ? uint64_t{0} : static_cast<uint64_t>(uploaded);
  return u;
}

}  // namespace trov::db
