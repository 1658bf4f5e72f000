/*
 * Looks up and creates users, stores their placeholder avatars, builds avatar URLs and finds or
 * creates personas. Most database functions run on a connection the caller supplies and open no
 * transaction, so grouping their statements is up to the caller; create_first_admin opens and
 * commits its own. That path runs through initial_admin_token into create_user, which writes the
 * user and then a random placeholder, and ends with the insertion of a token. Names are checked
 * before they are written.
 */
#include "server/db/users.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/names.h"
#include "core/quote.h"
#include "server/db/decoders.h"
#include "server/db/rows.h"
#include "server/db/tokens.h"

namespace trov::db {

using sql::DbResult;

namespace {

// No match is an empty optional, not an error: create_user goes on only when it is empty, while
// user_id_by_name turns it into a 404. Disabled users are found too, so their names stay taken.
DbResult<std::optional<int64_t>> find_user(sql::Conn& conn, std::string_view name) {
  return optional_row(sql::query_row(conn, "SELECT id FROM users WHERE name = ?1", {name}, sql::decode_i64));
}
}  // namespace

namespace {
// Percent-encoding of everything but the unreserved characters; `keep_slash`
// leaves "/" as it is.
std::string percent_encode(std::string_view s, bool keep_slash) {
  std::string out;
  // Reading bytes as unsigned keeps those above 0x7F from going negative, so each gives exactly
  // two hex digits: the UTF-8 bytes of "é" become %C3%A9.
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (plain) out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}
}  // namespace

std::string_view default_placeholder(std::string_view name) {
  // The multiplication wraps modulo 2^64, as the hash expects. An empty name leaves the starting
  // value, which is 5 mod 12 and so gives "rose". Changing a constant or the palette's order would
  // change the picture of users without an avatar row.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return PLACEHOLDER_AVATARS[h % 12];
}

bool is_placeholder_name(std::string_view text) {
  for (std::string_view p : PLACEHOLDER_AVATARS)
    if (p == text) return true;
  return false;
}

std::string avatar_url_from_etag(std::string_view name, const std::optional<std::string>& etag) {
  // The "p-" form matches the etag set_placeholder_avatar stores, so computed and stored
  // placeholders give URLs of one shape. A slash survives in the name but is escaped in the
  // version: "a b" with etag "x/y" gives "/-/avatar/a%20b?v=x%2Fy".
  std::string version = etag ? *etag : fmt::format("p-{}", default_placeholder(name));
  return fmt::format("/-/avatar/{}?v={}", percent_encode(name, true), percent_encode(version, false));
}

DbResult<UserInfo> user_info(sql::Conn& conn, int64_t user_id) {
  auto [name, admin, created_at, email, disabled] =
      TROV_TRY(sql::query_row(conn, "SELECT name, is_admin, created_at, email, disabled FROM users WHERE id = ?1",
                              {user_id}, decode_row_user_by_id));
  // Having no avatar row is normal and leaves the etag empty, whereas a missing user has already
  // ended the call above.
  auto etag = TROV_TRY(
      optional_row(sql::query_row(conn, "SELECT etag FROM avatars WHERE user_id = ?1", {user_id}, sql::decode_text)));
  UserInfo u;
  // This has to come before the name is moved from on the next line.
  u.avatar_url = avatar_url_from_etag(name, etag);
  u.name = std::move(name);
  u.admin = admin;
  u.created_at = std::move(created_at);
  u.email = std::move(email);
  u.disabled = disabled;
  return u;
}

// Replacing a row also clears its source, content type and data, so nothing of an earlier image
// remains beside the new kind. The etag depends on the key alone: setting the same key again keeps
// the avatar URL, and another key changes it.
DbResult<void> set_placeholder_avatar(sql::Conn& conn, int64_t user_id, std::string_view key) {
  TROV_TRY(conn.execute(
      "INSERT INTO avatars (user_id, kind, placeholder, etag, updated_at) VALUES (?1, 'placeholder', ?2, ?3, ?4) "
      "ON CONFLICT (user_id) DO UPDATE SET kind = excluded.kind, placeholder = excluded.placeholder, source = NULL, "
      "content_type = NULL, data = NULL, etag = excluded.etag, updated_at = excluded.updated_at",
      {user_id, key, fmt::format("p-{}", key), format_now_rfc3339()}));
  return {};
}

ApiResult<int64_t> create_user(sql::Conn& conn, std::string_view name, bool is_admin) {
  if (auto ok = check_name("user", name); !ok) return std::unexpected(bad_request(ok.error().display()));
  if (TROV_TRY(api(find_user(conn, name))))
    return std::unexpected(refusal(409, "exists", fmt::format("user {} already exists", trov::quoted(name)),
                                   fmt::format("issue a new token with `trov admin user token {}`", name)));
  int64_t id = TROV_TRY(api(sql::query_row(conn, "INSERT INTO users (name, is_admin, created_at) VALUES (?1, ?2, ?3) RETURNING id",
                                           {name, int64_t(is_admin), format_now_rfc3339()},
                                           [](const sql::Row& r) { return r.get_i64(0); })
                            ));
  // Two random bytes give 0 to 65535, reduced to a palette index: 1000 % 12 is 4, "lilac". As
  // 65536 is 5461 * 12 + 4, the first four keys are likelier by a negligible margin.
  uint16_t pick = 0;
  if (RAND_bytes(reinterpret_cast<uint8_t*>(&pick), sizeof pick) != 1)
    return std::unexpected(internal(sql::DbError::other("the system random source failed")));
  TROV_TRY(api(set_placeholder_avatar(conn, id, PLACEHOLDER_AVATARS[pick % 12])));
  return id;
}

ApiResult<int64_t> user_id_by_name(sql::Conn& conn, std::string_view name) {
  auto id = TROV_TRY(api(find_user(conn, name)));
  if (!id)
    return std::unexpected(refusal(404, "not_found", fmt::format("no user named {}", trov::quoted(name)),
                                   "list users with `trov admin user list`"));
  return *id;
}

DbResult<Caller> user_and_persona_names(sql::Conn& conn, int64_t user_id, int64_t persona_id) {
  // A disabled user matches no row here, so the call fails just as it does for an unknown id.
  UserFlags u = TROV_TRY(sql::query_row(
      conn, "SELECT name, is_admin, site_admin FROM users WHERE id = ?1 AND disabled = 0", {user_id},
      decode_row_user_flags));
  std::string persona = TROV_TRY(sql::query_row(conn, "SELECT name FROM personas WHERE id = ?1", {persona_id},
                                                        [](const sql::Row& r) { return r.get_string(0); }));
  Caller c;
  c.user = std::move(u.name);
  c.persona = std::move(persona);
  c.user_id = user_id;
  c.persona_id = persona_id;
  c.admin = u.is_admin;
  c.site_admin = u.site_admin;
  // The scope is fixed and doesn't depend on the user's flags, which travel separately in admin
  // and site_admin.
  c.scope = Role::Admin;
  return c;
}

ApiResult<int64_t> ensure_persona(sql::Conn& conn, int64_t user_id, std::string_view name) {
  if (auto ok = check_name("persona", name); !ok) return std::unexpected(bad_request(ok.error().display()));
  auto run = [&]() -> DbResult<int64_t> {
    // An existing persona makes the insert do nothing, so the id is read by a separate select that
    // works in both cases; a RETURNING clause would give no row on a conflict.
    TROV_TRY(conn.execute(
        "INSERT INTO personas (user_id, name, created_at) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
        {user_id, name, format_now_rfc3339()}));
    return sql::query_row(conn, "SELECT id FROM personas WHERE user_id = ?1 AND name = ?2", {user_id, name},
                              [](const sql::Row& r) { return r.get_i64(0); });
  };
  return api(run());
}

ApiResult<std::string> initial_admin_token(sql::Conn& conn, std::string_view name) {
  // Disabled users count as well, and the refusal comes before anything is written.
  int64_t users = TROV_TRY(api(sql::query_row(conn, "SELECT COUNT(*) FROM users", {},
                                              [](const sql::Row& r) { return r.get_i64(0); })
                               ));
  if (users > 0)
    return std::unexpected(refusal(409, "exists", "the server database already has users; it was initialized before"));
  int64_t id = TROV_TRY(create_user(conn, name, true));
  return api(insert_full_token(conn, id, "initial admin token"));
}

}  // namespace trov::db

namespace trov::db {

ApiResult<std::string> create_first_admin(const sql::Db& db, std::string_view name) {
  return sql::run_blocking(db, sql::StopContext::none(), false, [&](sql::Conn& conn) -> ApiResult<std::string> {
    sql::Tx tx = TROV_TRY(api(conn.begin()));
    std::string token = TROV_TRY(initial_admin_token(conn, name));
    // The token is returned only after the commit succeeds, so the caller never receives one whose
    // row was not kept.
    TROV_TRY(api(tx.commit()));
    return token;
  });
}

}  // namespace trov::db
