/*
 * Lists and makes personas, and carries out the work on accounts: listing, creating and disabling
 * users, issuing tokens and acting as someone else. The operations that give out a token check the
 * caller's power, find or make the user, store the token through issue_full_token with an expiry
 * from cap_token_expiry, record an event under the caller and read the user's record last. Of
 * these functions, admin_create_user begins its own transaction. The rule on who may act as whom
 * sits in webauth::acting_as_identity, which admin_impersonate calls before it stores a token.
 */
#include "server/ops/user_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "core/hash.h"
#include "core/names.h"
#include "core/quote.h"
#include "core/roles.h"
#include "server/db/events.h"
#include "server/db/rows.h"
#include "server/db/tokens.h"
#include "server/db/users.h"
#include "server/ops/identity_ops.h"
#include "server/ops/tenancy.h"

namespace trov::identity_ops {

namespace {

ApiError forbidden(std::string message, std::optional<std::string> hint = {}) {
  return db::refusal(403, "forbidden", std::move(message), std::move(hint));
}

// Reads by position, so both persona queries must select name, created_at and last_used_at in this
// order. A null last_used_at stays an empty optional.
sql::DbResult<api::PersonaInfo> read_persona_row(const sql::Row& r) {
  api::PersonaInfo p;
  p.name = TROV_TRY(r.get_string(0));
  p.created_at = TROV_TRY(r.get_string(1));
  p.last_used_at = TROV_TRY(r.get_opt_string(2));
  return p;
}

// Reads by position and must match the column order of the query in admin_list_users. The name has
// to be read before the avatar, whose URL is built from it.
sql::DbResult<api::UserInfo> read_listed_user(const sql::Row& r) {
  api::UserInfo u;
  u.name = TROV_TRY(r.get_string(0));
  u.admin = TROV_TRY(r.get_bool(1));
  u.created_at = TROV_TRY(r.get_string(2));
  u.email = TROV_TRY(r.get_opt_string(3));
  u.disabled = TROV_TRY(r.get_bool(4));
  u.avatar_url = db::avatar_url_from_etag(u.name, TROV_TRY(r.get_opt_string(5)));
  // Raised to at least 0 before the cast, since -1 would turn into 18446744073709551615 as an
  // unsigned number.
  u.uploaded_bytes = static_cast<uint64_t>(std::max<int64_t>(0, TROV_TRY(r.get_i64(6))));
  return u;
}

// A full token (admin scope, no project) for `user_id`, stored with its
// origin in the label and answered with the owner's record.
ApiResult<api::IssuedToken> issue_full_token(sql::Conn& conn, int64_t user_id, std::string label,
                                             std::optional<std::string> persona,
                                             std::optional<std::string> expires_at) {
  db::TokenOptions o;
  o.label = std::move(label);
  o.scope = Role::Admin;
  o.persona = std::move(persona);
  o.expires_at = std::move(expires_at);
  // The user field is left to the callers, which read it after their own writes.
  api::IssuedToken issued;
  issued.token = TROV_TRY(db::api(db::insert_token(conn, user_id, o)));
  return issued;
}

}  // namespace

ApiResult<std::vector<api::PersonaInfo>> list_personas(sql::Conn& conn, const Caller& caller) {
  return db::api(db::query_all<api::PersonaInfo>(
      conn, "SELECT name, created_at, last_used_at FROM personas WHERE user_id = ?1 ORDER BY name", {caller.user_id},
      read_persona_row));
}

ApiResult<api::PersonaInfo> create_persona(sql::Conn& conn, const Caller& caller, const api::CreatePersona& body) {
  // The row is read back by the id from ensure_persona, so the answer shows the stored name and
  // times and not the request's text.
  int64_t id = TROV_TRY(db::ensure_persona(conn, caller.user_id, body.name));
  return db::api(
      sql::query_row(conn, "SELECT name, created_at, last_used_at FROM personas WHERE id = ?1", {id}, read_persona_row));
}

// The left join keeps users without an avatar, with a null etag. A user without uploads has a null
// sum, which COALESCE turns into 0, and the cast fixes the column as the 64-bit integer that
// get_i64 reads, as some databases widen the type of a SUM.
ApiResult<std::vector<api::UserInfo>> admin_list_users(sql::Conn& conn) {
  return db::api(db::query_all<api::UserInfo>(
      conn,
      "SELECT u.name, u.is_admin, u.created_at, u.email, u.disabled, a.etag, "
      "CAST(COALESCE((SELECT SUM(i.size) FROM image_uploads i WHERE i.user_id = u.id), 0) AS BIGINT) "
      "FROM users u LEFT JOIN avatars a ON a.user_id = u.id ORDER BY u.name",
      {}, read_listed_user));
}

ApiResult<api::IssuedToken> admin_create_user(sql::Conn& conn, const Caller& caller, const api::CreateUser& body) {
  if (body.admin && !caller.admin) return std::unexpected(forbidden("only server admins can make server admins"));
  // Every failure below rolls back the user, its avatar, token and event.
  sql::Tx tx = TROV_TRY(db::api(conn.begin()));
  // Read once, so that the name check and the making of the personal organisation follow the same
  // answer even if the switch is turned in between.
  const bool orgs = tenancy::organisations_enabled();
  // Personal organisation names are lowered, so two user names can meet in one: with the default
  // suffix, "Ann" and "ann" both give "ann.users.trov.local". The clash is answered with a 409
  // before a user row is made.
  if (orgs && TROV_TRY(tenancy::find_org_by_name(conn, tenancy::personal_org_name(body.name))))
    return std::unexpected(db::refusal(409, "exists", fmt::format("the name {} is taken", trov::quoted(body.name))));
  int64_t id = TROV_TRY(db::create_user(conn, body.name, body.admin));
  if (orgs) TROV_TRY(tenancy::personal_org(conn, id));
  // Without an email in the body the column stays as create_user left it; one of white space alone
  // is stored as an empty string, not as null.
  if (body.email)
    TROV_TRY(db::api(conn.execute("UPDATE users SET email = ?2 WHERE id = ?1",
                                  {id, std::string(trim_white_space(*body.email))})));
  api::IssuedToken issued =
      TROV_TRY(issue_full_token(conn, id, "created by admin", std::nullopt, cap_token_expiry(std::nullopt, caller)));
  json::Value detail = json::Value::object();
  detail.set("name", body.name);
  detail.set("admin", body.admin);
  TROV_TRY(db::api(db::insert_event(conn, caller, std::nullopt, "user.create", std::move(detail))));
  // Read before the commit, so a failure here also undoes the new user, and the token is not lost
  // with the account left behind.
  issued.user = TROV_TRY(db::api(db::user_info(conn, id)));
  TROV_TRY(db::api(tx.commit()));
  return issued;
}

ApiResult<api::UserInfo> admin_disable_user(sql::Conn& conn, const Caller& caller, std::string_view name,
                                            bool disabled) {
  int64_t id = TROV_TRY(db::user_id_by_name(conn, name));
  // Compares ids, not names, so it holds however the name was written. It applies to enabling as
  // well as disabling.
  if (id == caller.user_id) return std::unexpected(db::bad_request("you cannot disable yourself"));
  TROV_TRY(db::api(conn.execute("UPDATE users SET disabled = ?2 WHERE id = ?1", {id, int64_t(disabled)})));
  json::Value detail = json::Value::object();
  detail.set("user", std::string(name));
  detail.set("disabled", disabled);
  // The event kind is "user.disable" in both directions; the "disabled" value in the detail tells
  // them apart.
  TROV_TRY(db::api(db::insert_event(conn, caller, std::nullopt, "user.disable", std::move(detail))));
  return db::api(db::user_info(conn, id));
}

ApiResult<api::IssuedToken> admin_issue_token(sql::Conn& conn, const Caller& caller, std::string_view name) {
  // The admin power already needs an admin-scope token without a project
  // limit; taking a full token for oneself needs the same.
  if (!caller.admin && caller.user != name)
    return std::unexpected(forbidden("only admins can issue tokens for other users"));
  // Applies to admins and to the caller's own name too: without it a limited token could be
  // exchanged for a full one.
  if (caller.user_id == 0 || caller.scope != Role::Admin || caller.project_limit)
    return std::unexpected(forbidden("a read-only or project-limited token cannot issue a full token",
                                     "make a limited one with `trov token create`"));
  int64_t id = TROV_TRY(db::user_id_by_name(conn, name));
  // The label names the issuer, so the token itself still shows who gave it out, next to the
  // event.
  api::IssuedToken issued = TROV_TRY(issue_full_token(conn, id, fmt::format("issued by {}", caller.user),
                                                      std::nullopt, cap_token_expiry(std::nullopt, caller)));
  json::Value detail = json::Value::object();
  detail.set("user", std::string(name));
  TROV_TRY(db::api(db::insert_event(conn, caller, std::nullopt, "token.issue", std::move(detail))));
  issued.user = TROV_TRY(db::api(db::user_info(conn, id)));
  return issued;
}

ApiResult<api::IssuedToken> admin_impersonate(sql::Conn& conn, const Caller& caller, std::string_view name,
                                              const api::ImpersonateRequest& body) {
  // The same test of the caller stands in acting_as_identity. Making it here first means that a
  // caller without the power is refused before the name is looked up, and with a message of its
  // own.
  if (caller.user_id == 0 || caller.scope != Role::Admin || caller.project_limit ||
      !(caller.admin || caller.site_admin))
    return std::unexpected(forbidden("only server admins can act as someone else"));
  // A binding the persona rule refuses would make every use of the token
  // fail: refuse it before anything is stored.
  if (body.persona)
    if (auto ok = check_name("persona", *body.persona); !ok)
      return std::unexpected(db::bad_request(ok.error().display()));
  int64_t target = TROV_TRY(db::user_id_by_name(conn, name));
  // An empty answer is a refusal and becomes a 403, while a database failure passes through
  // TROV_TRY as its own error.
  if (!TROV_TRY(webauth::acting_as_identity(conn, caller, target)))
    return std::unexpected(
        forbidden(fmt::format("you can't act as {}: not yourself, a server admin or a disabled account", name)));
  // No value gives 8 hours, 0 becomes 1 and 100 becomes 72.
  const uint32_t hours = std::clamp<uint32_t>(body.hours.value_or(8), 1, 72);
  // The 64-bit factor keeps the product from being worked out in 32 bits; the default of 8 hours
  // adds 28800 seconds.
  const std::string until = format_rfc3339(static_cast<int64_t>(std::time(nullptr)) + int64_t{3600} * hours);
  // The token belongs to the target, not to the caller, whose name is kept in the label and in the
  // event below.
  api::IssuedToken issued =
      TROV_TRY(issue_full_token(conn, target, fmt::format("acting as {} for {}", name, caller.user), body.persona,
                                cap_token_expiry(until, caller)));
  // Recorded under the administrator, naming the user acted as.
  json::Value detail = json::Value::object();
  detail.set("user", std::string(name));
  detail.set("cli", true);
  // These are the hours after clamping: a request for 100 is recorded as 72.
  detail.set("hours", int64_t{hours});
  TROV_TRY(db::api(db::insert_event(conn, caller, std::nullopt, "user.impersonate", std::move(detail))));
  issued.user = TROV_TRY(db::api(db::user_info(conn, target)));
  return issued;
}

}  // namespace trov::identity_ops

namespace trov::webauth {

// Gives back target_id when the caller may act as that user and an empty optional when not; an
// error means that a database call failed. Callers therefore have to test both layers.
db::ApiResult<std::optional<int64_t>> acting_as_identity(sql::Conn& conn, const db::Caller& caller,
                                                         int64_t target_id) {
  using Refused = std::optional<int64_t>;
  // Tested before the query, so a caller without the power, or one who names himself, costs no
  // database work.
  if (caller.user_id == 0 || caller.scope != Role::Admin || caller.project_limit ||
      !(caller.admin || caller.site_admin) || target_id == caller.user_id)
    return Refused();
  auto target = TROV_TRY(db::api(db::optional_row(sql::query_row(
      conn, "SELECT disabled, is_admin, site_admin FROM users WHERE id = ?1", {target_id},
      [](const sql::Row& r) -> sql::DbResult<bool> {
        // True means the target may not be acted as: one of the three flags is enough.
        return TROV_TRY(r.get_bool(0)) || TROV_TRY(r.get_bool(1)) || TROV_TRY(r.get_bool(2));
      }))));
  // An id without a row and a barred target are refused alike; only a row with all three flags
  // false goes on.
  if (!target || *target) return Refused();
  // Done after the refusals, so a refused request leaves no persona behind.
  TROV_TRY(db::ensure_persona(conn, target_id, "human"));
  return Refused(target_id);
}

}  // namespace trov::webauth
