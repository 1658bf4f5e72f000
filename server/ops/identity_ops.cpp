/*
 * Answers who the caller is and manages that user's tokens and signing keys, plus the stored
 * sign-in settings. Nothing is kept between calls: state lives in the database behind `conn`, and
 * rights come from the Caller. Token and key changes test those rights before the token or key row
 * is written and record an event after it. Both key changes start with require_full_token, both
 * revocations end in revoked(), and the first step that fails ends the operation with its error.
 */
#include "server/ops/identity_ops.h"

#include <fmt/format.h>

#include <ctime>

#include "api/server_root.h"
#include "core/hash.h"
#include "core/json_record.h"
#include "core/quote.h"
#include "core/roles.h"
#include "server/db/access.h"
#include "server/db/events.h"
#include "server/db/open.h"
#include "server/db/rows.h"
#include "server/db/users.h"
#include "server/land/signing.h"

namespace trov::identity_ops {

namespace {

// The last moment an expiry can name in its four-digit-year form.
constexpr int64_t LAST_EXPIRY_SECS = 253402300799;  // 9999-12-31T23:59:59Z

ApiError forbidden(std::string message, std::optional<std::string> hint = {}) {
  return db::refusal(403, "forbidden", std::move(message), std::move(hint));
}

// The persona the caller's own token is bound to, if any.
ApiResult<std::optional<std::string>> bound_persona(sql::Conn& conn, const Caller& caller) {
  // A token id of 0 matches no stored token here, so the caller counts as unbound and create_token
  // may take the persona from the request.
  if (caller.token_id == 0) return std::optional<std::string>();
  auto row = TROV_TRY(db::api(db::optional_row(
      sql::query_row(conn, "SELECT persona FROM tokens WHERE id = ?1", {caller.token_id}, sql::decode_opt_text))));
  // The outer optional says whether the row exists, the inner one whether its persona is NULL;
  // both cases come out as no binding.
  if (!row) return std::optional<std::string>();
  return *row;
}

// Signing keys are changed only with a full token: a read-only or
// project-limited token handed to an agent must not be able to make its
// signatures count as the person's.
ApiResult<void> require_full_token(const Caller& caller, std::string_view action) {
  // caller.admin is not consulted, so an admin using a read-only or project-limited token is
  // refused too.
  if (caller.scope == Role::Read || caller.project_limit)
    return std::unexpected(
        forbidden(fmt::format("{} needs a token of write scope or more, not limited to one project", action)));
  return {};
}

// Records the revocation event {"id": id} on no project and gives the
// answer {"revoked": id}.
ApiResult<json::Value> revoked(sql::Conn& conn, const Caller& caller, std::string_view kind, int64_t id) {
  json::Value detail = json::Value::object();
  detail.set("id", id);
  TROV_TRY(db::api(db::insert_event(conn, caller, std::nullopt, kind, std::move(detail))));
  json::Value answer = json::Value::object();
  answer.set("revoked", id);
  return answer;
}

// Reads by position, so the order must match the SELECT in list_keys; only column 4, the persona,
// may be NULL.
sql::DbResult<api::KeyInfo> read_key_row(const sql::Row& r) {
  api::KeyInfo k;
  k.id = TROV_TRY(r.get_i64(0));
  k.fingerprint = TROV_TRY(r.get_string(1));
  k.algorithm = TROV_TRY(r.get_string(2));
  k.label = TROV_TRY(r.get_string(3));
  k.persona = TROV_TRY(r.get_opt_string(4));
  k.created_at = TROV_TRY(r.get_string(5));
  return k;
}

}  // namespace

ApiResult<api::WhoAmI> whoami(sql::Conn& conn, const Caller& caller) {
  api::WhoAmI w;
  w.user = TROV_TRY(db::api(db::user_info(conn, caller.user_id)));
  w.persona = caller.persona;
  w.server = api::server_info();
  return w;
}

ApiResult<api::AuthConfig> auth_config(sql::Conn& conn) {
  api::AuthConfig c;
  c.oidc = TROV_TRY(load_oidc_config(conn));
  // Fixed here rather than stored: set_oidc_config writes only the oidc part to the meta row.
  c.web_login = true;
  return c;
}

ApiResult<api::AuthConfig> set_oidc_config(sql::Conn& conn, const Caller& caller, const api::AuthConfig& settings) {
  TROV_TRY(db::api(db::meta_set(conn, "oidc", json::to_json(settings.oidc))));
  // The round trip through JSON text turns the typed settings into the json::Value that the event
  // takes as its detail.
  auto detail = json::parse(json::to_json(settings));
  if (!detail) return std::unexpected(api::from_json_error(detail.error()));
  TROV_TRY(db::api(db::insert_event(conn, caller, std::nullopt, "oidc.set", std::move(*detail))));
  return settings;
}

std::optional<std::string> cap_token_expiry(const std::optional<std::string>& requested, const Caller& caller) {
  // std::min compares the texts byte by byte, which gives the earlier time only while both have
  // the same shape: 2031-01-31T00:00:00Z sorts before 2031-02-01T00:00:00Z.
  if (requested && caller.expires_at) return std::min(*requested, *caller.expires_at);
  if (requested) return requested;
  return caller.expires_at;
}

ApiResult<std::vector<api::TokenInfo>> list_tokens(sql::Conn& conn, const Caller& caller) {
  return db::api(db::list_tokens(conn, caller.user_id, caller.token_id));
}

ApiResult<api::IssuedToken> create_token(sql::Conn& conn, const Caller& caller, const api::CreateToken& body) {
  db::TokenOptions o;
  o.scope = body.scope.value_or(caller.scope);
  // Relies on Role values being ordered from narrow to wide. A request without a scope took the
  // caller's own above, so it passes this test.
  if (o.scope > caller.scope)
    return std::unexpected(
        forbidden(fmt::format("this token can only create tokens up to {} scope", role_json(caller.scope))));

  if (body.project) {
    db::ProjectAccess p = TROV_TRY(db::project_for_role(conn, caller, *body.project, Role::Read));
    o.project_id = p.project_id;
  } else {
    // With no project named the caller's limit is inherited, so a token limited to one project
    // cannot make an unlimited one by leaving the field out.
    o.project_id = caller.project_limit;
  }

  // A bound caller passes its persona on, whether the request repeats it or omits it, and a
  // different one is refused. An unbound caller may name one, which is ensured to exist before the
  // token row is written, or leave the new token unbound.
  auto bound = TROV_TRY(bound_persona(conn, caller));
  if (bound) {
    if (body.persona && *body.persona != *bound)
      return std::unexpected(forbidden(fmt::format("this token is bound to persona {}; it cannot act as {}",
                                                   trov::quoted(*bound), trov::quoted(*body.persona))));
    o.persona = bound;
  } else if (body.persona) {
    TROV_TRY(db::ensure_persona(conn, caller.user_id, *body.persona));
    o.persona = body.persona;
  }

  std::optional<std::string> requested;
  if (body.expires_in_days) {
    // The int64_t factor keeps the product from being computed in 32 bits: 30000 days are
    // 2592000000 seconds, above the int32 maximum of 2147483647.
    int64_t at = static_cast<int64_t>(std::time(nullptr)) + int64_t{86400} * *body.expires_in_days;
    // A five-digit year would break the text comparison in cap_token_expiry, since "10000" sorts
    // before "2031".
    if (at > LAST_EXPIRY_SECS)
      return std::unexpected(db::bad_request(
          fmt::format("expires_in_days {} reaches past the year 9999", *body.expires_in_days)));
    requested = format_rfc3339(at);
  }
  o.expires_at = cap_token_expiry(requested, caller);

  o.label = body.label.empty() ? fmt::format("created by {}", caller.persona) : body.label;

  api::IssuedToken issued;
  issued.token = TROV_TRY(db::api(db::insert_token(conn, caller.user_id, o)));
  // The detail carries scope and persona but not the issued token, which goes back only in the
  // answer.
  json::Value detail = json::Value::object();
  detail.set("scope", std::string(role_json(o.scope)));
  detail.set("persona", o.persona ? json::Value(*o.persona) : json::Value());
  TROV_TRY(db::api(db::insert_event(conn, caller, o.project_id, "token.create", std::move(detail))));
  issued.user = TROV_TRY(db::api(db::user_info(conn, caller.user_id)));
  return issued;
}

ApiResult<json::Value> revoke_token(sql::Conn& conn, const Caller& caller, int64_t id) {
  // Only a full token may take away another: otherwise a token handed to an
  // agent could revoke the tokens of the person who made it.
  if (id != caller.token_id && (caller.scope == Role::Read || caller.project_limit))
    return std::unexpected(
        forbidden("revoking another token needs a token of write scope or more, not limited to one project"));
  auto owner = TROV_TRY(db::api(db::optional_row(
      sql::query_row(conn, "SELECT user_id FROM tokens WHERE id = ?1", {id}, sql::decode_i64))));
  // A missing token and one of another user get the same 404, so the answer does not tell a caller
  // which ids exist.
  if (!owner || (*owner != caller.user_id && !caller.admin))
    return std::unexpected(db::refusal(404, "not_found", fmt::format("no token {}", id)));
  // Ownership was settled above, so the id alone selects the row. Revoking a token that is already
  // revoked succeeds again and records another event.
  TROV_TRY(db::api(conn.execute("UPDATE tokens SET revoked = 1 WHERE id = ?1", {id})));
  return revoked(conn, caller, "token.revoke", id);
}

ApiResult<std::vector<api::KeyInfo>> list_keys(sql::Conn& conn, const Caller& caller) {
  return db::api(db::query_all<api::KeyInfo>(
      conn,
      "SELECT id, fingerprint, algorithm, label, persona, created_at FROM signing_keys WHERE user_id = ?1 AND revoked "
      "= 0 ORDER BY id",
      {caller.user_id}, read_key_row));
}

ApiResult<api::KeyInfo> add_key(sql::Conn& conn, const Caller& caller, const api::AddKey& body) {
  TROV_TRY(require_full_token(caller, "adding a signing key"));
  if (body.persona) TROV_TRY(db::ensure_persona(conn, caller.user_id, *body.persona));
  ops::RegisteredKey added =
      TROV_TRY(ops::add_signing_key(conn, caller.user_id, body.public_key, body.label, body.persona));
  json::Value detail = json::Value::object();
  detail.set("fingerprint", added.parsed.fingerprint);
  TROV_TRY(db::api(db::insert_event(conn, caller, std::nullopt, "key.add", std::move(detail))));
  api::KeyInfo k;
  k.id = added.id;
  k.fingerprint = added.parsed.fingerprint;
  k.algorithm = added.parsed.algorithm;
  // Label and creation time are read back from the new row, so the answer shows what was stored
  // rather than what was sent.
  std::tie(k.label, k.created_at) = TROV_TRY(db::api(sql::query_row(
      conn, "SELECT label, created_at FROM signing_keys WHERE id = ?1", {added.id},
      [](const sql::Row& r) -> sql::DbResult<std::pair<std::string, std::string>> {
        return std::pair{TROV_TRY(r.get_string(0)), TROV_TRY(r.get_string(1))};
      })));
  k.persona = body.persona;
  return k;
}

ApiResult<json::Value> revoke_key(sql::Conn& conn, const Caller& caller, int64_t id) {
  TROV_TRY(require_full_token(caller, "revoking a signing key"));
  // The user_id condition is the ownership check: another user's key changes no row and ends in
  // the 404 below, with no event. Unlike revoke_token there is no exception for admins.
  uint64_t changed = TROV_TRY(db::api(conn.execute("UPDATE signing_keys SET revoked = 1 WHERE id = ?1 AND user_id = ?2",
                                                  {id, caller.user_id})));
  if (changed == 0) return std::unexpected(db::refusal(404, "not_found", fmt::format("no key {}", id)));
  return revoked(conn, caller, "key.revoke", id);
}

}  // namespace trov::identity_ops
