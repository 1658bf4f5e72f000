/*
 * Turns the claims of an OpenID Connect login into a local user and, for a full login, a new
 * token. A user is sought by stored subject key, then by verified e-mail, and is created last if
 * the settings allow it. find_oidc_user makes several dependent writes without a transaction of
 * its own, so its two callers here wrap it in one. The other functions load the provider settings
 * and decide which provider URLs are accepted.
 */
#include "server/land/oidc.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "core/hash.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/local_url.h"
#include "core/names.h"
#include "server/db/events.h"
#include "server/http/curl_url.h"
#include "server/db/open.h"
#include "server/db/rows.h"
#include "server/db/tokens.h"
#include "server/db/users.h"

namespace trov::ops {

// Absent settings and settings that do not parse both come back as no configuration; only a
// database failure is an error.
db::ApiResult<std::optional<OidcConfig>> load_oidc_config(sql::Conn& conn) {
  auto text = TROV_TRY(db::api(db::meta_get(conn, "oidc")));
  if (!text) return std::optional<OidcConfig>();
  auto settings = json::from_str<std::optional<OidcConfig>>(*text);
  if (!settings) return std::optional<OidcConfig>();
  return std::move(*settings);
}

bool provider_url_allowed(std::string_view url) {
  bool https = url.starts_with("https://");
  if (!https && !url.starts_with("http://")) return false;
  http::CurlUrl u;
  std::string text(url);
  if (u.set(text, 0) != CURLUE_OK) return false;
  // A URL that carries a user name or password is refused for either scheme.
  if (u.get(CURLUPART_USER) || u.get(CURLUPART_PASSWORD)) return false;
  auto host = u.get(CURLUPART_HOST);
  if (!host || host->empty()) return false;
  if (https) return true;
  // Both readings of the host must be this machine: libcurl's, which the
  // request follows, and the plain one of the text.
  return is_local_host(*host) && is_local_url(url);
}

// Applies the same test as provider_url_allowed, so a plain http issuer on this machine passes as
// well.
db::ApiResult<void> require_https_issuer(std::string_view issuer) {
  if (provider_url_allowed(issuer)) return {};
  return std::unexpected(db::bad_request(fmt::format("OIDC issuer {} must use https", issuer)));
}

db::ApiResult<std::unique_ptr<egress::Client>> oidc_http_client() {
  auto client = egress::Client::build_https(std::chrono::seconds(15));
  if (!client) return std::unexpected(api::from_other_error(client.error()));
  return std::move(*client);
}

// The issuer is part of the key because a `sub` is unique only within its issuer. Trailing slashes
// are dropped so that both spellings give one key: "idp/" and "idp" with sub "42" give "idp|42".
// The key is stored with the user, so a change of format would break existing links.
std::string oidc_subject_key(std::string_view issuer, std::string_view sub) {
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  return fmt::format("{}|{}", issuer, sub);
}

db::ApiResult<int64_t> find_oidc_user(sql::Conn& conn, const OidcConfig& config, const Claims& claims) {
  std::string key = oidc_subject_key(config.issuer, claims.sub);
  // Returns nothing when no row matches, but an error for a disabled account. That error ends the
  // login, so a disabled user does not fall through to the later steps and get a fresh account.
  auto pick = [&](std::string_view sql, std::string value) -> db::ApiResult<std::optional<int64_t>> {
    auto rows = TROV_TRY(db::api(db::query_all<std::pair<int64_t, bool>>(
        conn, sql, value, [](const sql::Row& r) -> sql::DbResult<std::pair<int64_t, bool>> {
          return std::pair{TROV_TRY(r.get_i64(0)), TROV_TRY(r.get_bool(1))};
        })));
    if (rows.empty()) return std::optional<int64_t>();
    if (rows.front().second) return std::unexpected(db::refusal(403, "forbidden", "this account is disabled"));
    return std::optional<int64_t>(rows.front().first);
  };
  if (auto id = TROV_TRY(pick("SELECT id, disabled FROM users WHERE oidc_subject = ?1", key))) return *id;
  // Only an address the provider vouches for may take over an account: a
  // provider that lets people enter any e-mail without proving it leaves
  // `email_verified` out or false.
  if (claims.email && claims.email_verified == true) {
    // `oidc_subject IS NULL` limits this to accounts not linked yet; one already tied to another
    // subject is not taken over through its e-mail.
    if (auto id = TROV_TRY(pick("SELECT id, disabled FROM users WHERE lower(email) = lower(?1) AND oidc_subject IS NULL",
                                *claims.email))) {
      TROV_TRY(db::api(conn.execute("UPDATE users SET oidc_subject = ?2 WHERE id = ?1", {*id, key})));
      // The event needs a caller, and the login has none yet, so the linked user's own "human"
      // persona is recorded as the one acting.
      int64_t persona = TROV_TRY(db::ensure_persona(conn, *id, "human"));
      db::Caller linked = TROV_TRY(db::api(db::user_and_persona_names(conn, *id, persona)));
      json::Value detail = json::Value::object();
      detail.set("email", *claims.email);
      detail.set("subject", key);
      TROV_TRY(db::api(db::insert_event(conn, linked, std::nullopt, "oidc.link", std::move(detail))));
      return *id;
    }
  }
  if (!config.auto_provision)
    return std::unexpected(db::refusal(403, "forbidden",
                                       fmt::format("no trov user for {}", claims.email.value_or(claims.sub)),
                                       "ask an admin to run `trov admin user add <name> --email <your email>`"));
  std::string base = claims.preferred_username ? *claims.preferred_username
                     : claims.email            ? claims.email->substr(0, claims.email->find('@'))
                                               : "user";
  // Keeps ASCII letters in lower case, digits and "-._"; each other byte becomes "-". "Ann Lee"
  // gives "ann-lee", and a two-byte UTF-8 letter gives two dashes.
  for (auto& c : base) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalpha(u)) c = static_cast<char>(std::tolower(u));
    else if (!(u < 0x80 && (std::isdigit(u) || c == '-' || c == '.' || c == '_'))) c = '-';
  }
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  // Trims both ends to a letter or digit, so "_bob-" gives "bob". A name with none of either ends
  // up empty and falls back to "user".
  size_t b = 0, e = base.size();
  while (b < e && !alnum(base[b])) ++b;
  while (e > b && !alnum(base[e - 1])) --e;
  base = base.substr(b, e - b);
  if (base.empty()) base = "user";
  else base = base.substr(0, 48);
  // Tries the plain name first, then numbered ones: if "ann" and "ann-2" are taken, the result is
  // "ann-3".
  std::string name = base;
  for (int n = 2; TROV_TRY(db::api(db::exists(conn, "SELECT 1 FROM users WHERE name = ?1", name))); ++n)
    name = fmt::format("{}-{}", base, n);
  if (auto ok = check_name("user", name); !ok) return std::unexpected(db::bad_request(ok.error().display()));
  int64_t id = TROV_TRY(db::create_user(conn, name, false));
  // Storing the key lets the next login match on the subject at once.
  TROV_TRY(db::api(conn.execute("UPDATE users SET email = ?2, oidc_subject = ?3 WHERE id = ?1",
                                {id, claims.email, key})));
  return id;
}

namespace {

// Runs `body` in a transaction of its own: committed when it succeeds,
// rolled back when it fails.
template <class F>
auto in_transaction(sql::Conn& conn, F body) -> std::invoke_result_t<F&> {
  // `body` must report failure through its result: a TROV_TRY inside it returns only from `body`,
  // so the rollback below still runs.
  auto tx = TROV_TRY(db::api(conn.begin()));
  auto r = body();
  if (!r) {
    (void)tx.rollback();
    // The rollback's own result is ignored, so the caller sees the error that caused it.
    return r;
  }
  // A failed commit replaces the successful result with an error.
  TROV_TRY(db::api(tx.commit()));
  return r;
}

}  // namespace

db::ApiResult<int64_t> oidc_user_for_claims(sql::Conn& conn, const OidcConfig& config, const Claims& claims) {
  return in_transaction(conn, [&] { return find_oidc_user(conn, config, claims); });
}

// Finding or creating the user and issuing the token share one transaction, so if the token cannot
// be stored, a new account or link is undone too.
db::ApiResult<api::IssuedToken> complete_oidc_login(sql::Conn& conn, const OidcConfig& config, const Claims& claims,
                                                    const std::optional<std::string>& label) {
  return in_transaction(conn, [&]() -> db::ApiResult<api::IssuedToken> {
    int64_t user_id = TROV_TRY(find_oidc_user(conn, config, claims));
    db::TokenOptions o;
    o.scope = Role::Admin;
    o.label = label.value_or("oidc login");
    // The expiry is an absolute time, counted from the server's clock at login.
    o.expires_at = format_rfc3339(static_cast<int64_t>(std::time(nullptr)) + kOidcTokenSecs);
    api::IssuedToken issued;
    issued.token = TROV_TRY(db::api(db::insert_token(conn, user_id, o)));
    issued.user = TROV_TRY(db::api(db::user_info(conn, user_id)));
    return issued;
  });
}

}  // namespace trov::ops
