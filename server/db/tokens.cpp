/*
 * Issues tokens and turns a presented token back into the Caller that a request acts as.
 * insert_token makes a random secret, stores its hash and returns the text. authenticate_token
 * hashes the presented text the same way and looks that hash up, so a change to token_hash would
 * strand the tokens already issued. Expiry and persona are settled before anything is written, so
 * a refused request leaves no last-use time behind.
 */
#include "server/db/tokens.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <ctime>
#include <stdexcept>

#include "core/hash.h"
#include "core/quote.h"
#include "server/db/decoders.h"
#include "server/db/rows.h"
#include "server/db/users.h"

namespace trov::db {

using sql::DbResult;

namespace {

// Each 3 bytes become 4 characters of 6 bits. A secret's 32 bytes give ten full groups and 2 bytes
// over, so 40 + 3 = 43 characters.
std::string base64url(const uint8_t* p, size_t n) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += A[v >> 18];
    out += A[(v >> 12) & 63];
    out += A[(v >> 6) & 63];
    out += A[v & 63];
  }
  // Left-over bytes are shifted to the top of the 24 bits, and just the characters that hold data
  // are written. The single byte 0xFF gives indexes 63 and 48, so "_w".
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out += A[v >> 18];
    out += A[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out += A[v >> 18];
    out += A[(v >> 12) & 63];
    out += A[(v >> 6) & 63];
  }
  return out;
}

// A last-use time is written again only when it is at least this old, so
// that concurrent requests with one token do not all write the same row.
constexpr std::time_t LAST_USED_STEP_SECS = 60;

ApiError unauthorized(std::string message) {
  return refusal(401, "unauthorized", std::move(message), "sign in again with `trov login <url>`");
}

}  // namespace

std::string new_token_secret(std::string_view prefix) {
  uint8_t bytes[32];
  // RAND_bytes returns 1 on success. On any other result the buffer can't be relied on as random,
  // so no token is made from it.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the system random source failed");
  return std::string(prefix) + base64url(bytes, sizeof bytes);
}

std::string token_hash(std::string_view token) { return hash::to_hex(hash::sha256(token)); }

DbResult<std::string> insert_token(sql::Conn& conn, int64_t user_id, const TokenOptions& o) {
  std::string text = new_token_secret();
  TROV_TRY(conn.execute(
      "INSERT INTO tokens (user_id, token_hash, label, created_at, scope, project_id, persona, expires_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {user_id, token_hash(text), o.label, format_now_rfc3339(), role_json(o.scope), o.project_id, o.persona,
       o.expires_at}));
  return text;
}

DbResult<std::string> insert_full_token(sql::Conn& conn, int64_t user_id, std::string_view label) {
  TokenOptions o;
  o.label = std::string(label);
  o.scope = Role::Admin;
  return insert_token(conn, user_id, o);
}

// The LEFT JOIN keeps tokens without a project, and revoked or expired ones are listed too.
DbResult<std::vector<TokenInfo>> list_tokens(sql::Conn& conn, int64_t user_id, int64_t current_token_id) {
  return sql::query_all(
      conn,
      "SELECT t.id, t.label, t.scope, p.name, t.persona, t.created_at, t.last_used_at, t.expires_at, t.revoked "
      "FROM tokens t LEFT JOIN projects p ON p.id = t.project_id WHERE t.user_id = ?1 ORDER BY t.id",
      {user_id}, [&](const sql::Row& r) { return decode_row_token_info(r, current_token_id); });
}

ApiResult<Caller> authenticate_token(sql::Conn& conn, std::string_view token,
                                     const std::optional<std::string>& persona) {
  auto row = sql::query_row(
      conn,
      "SELECT t.id, u.id, u.name, u.is_admin, t.scope, t.project_id, t.persona, t.expires_at, u.site_admin "
      "FROM tokens t JOIN users u ON u.id = t.user_id "
      "WHERE t.token_hash = ?1 AND t.revoked = 0 AND u.disabled = 0",
      {token_hash(token)}, decode_row_token_auth);
  // An unknown token, a revoked one and a disabled user all end as no row and share one message.
  // Other database errors stay internal, so an outage does not look like a bad token.
  if (!row) {
    if (row.error().kind() == sql::DbError::Kind::QueryReturnedNoRows)
      return std::unexpected(unauthorized("invalid or revoked token"));
    return std::unexpected(internal(std::move(row).error()));
  }
  std::time_t now_t = std::time(nullptr);
  std::string now = format_rfc3339(now_t);
  // Times are compared as text, which needs both in the same RFC 3339 form. A token whose expiry
  // equals the current time is already expired.
  if (row->expires_at && !(*row->expires_at > now)) return std::unexpected(unauthorized("token expired"));

  std::string chosen;
  // An unbound token takes the requested persona, or "human". A token bound to "ci" acts as "ci"
  // when the request names "ci", "human" or nothing, and is refused for any other name.
  if (!row->persona) {
    chosen = persona ? *persona : "human";
  } else if (persona && *persona != *row->persona && *persona != "human") {
    return std::unexpected(refusal(403, "forbidden",
                                   fmt::format("this token is bound to persona {}; it cannot act as {}",
                                               trov::quoted(*row->persona), trov::quoted(*persona))));
  } else {
    chosen = *row->persona;
  }
  auto scope = parse_role(row->scope);
  // A scope that does not parse counts as Read, so it can't lead to admin below.
  Role level = scope ? *scope : Role::Read;

  std::string stale = format_rfc3339(now_t - LAST_USED_STEP_SECS);
  TROV_TRY(api(conn.execute("UPDATE tokens SET last_used_at = ?1 WHERE id = ?2 AND "
                        "(last_used_at IS NULL OR last_used_at <= ?3)",
                        {now, row->token_id, stale})
               ));
  int64_t persona_id = TROV_TRY(ensure_persona(conn, row->user_id, chosen));
  TROV_TRY(api(conn.execute("UPDATE personas SET last_used_at = ?1 WHERE id = ?2 AND "
                        "(last_used_at IS NULL OR last_used_at <= ?3)",
                        {now, persona_id, stale})
               ));

  Caller c;
  c.project_limit = row->project_id;
  c.user = row->user;
  c.persona = chosen;
  c.expires_at = row->expires_at;
  c.user_id = row->user_id;
  c.persona_id = persona_id;
  c.token_id = row->token_id;
  // Admin needs all three: an admin user, a token of admin scope and no project limit. An admin's
  // project token is therefore not admin.
  c.admin = row->is_admin && level == Role::Admin && !row->project_id;
  c.site_admin = row->site_admin;
  c.scope = level;
  return c;
}

}  // namespace trov::db
