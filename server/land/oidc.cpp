#include "server/land/oidc.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/json.h"
#include "core/names.h"
#include "server/db/rows.h"
#include "server/db/users.h"

namespace trov::ops {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool loopback_ipv4(std::string_view host) {
  int parts = 0;
  size_t at = 0;
  int first = -1;
  while (at <= host.size()) {
    size_t dot = host.find('.', at);
    std::string_view part = host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return false;
    int v = std::stoi(std::string(part));
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts == 4 && first == 127;
}

}  // namespace

db::ApiResult<std::optional<OidcConfig>> load_oidc_config(sql::Conn& conn) {
  auto v = sql::query_row(conn, "SELECT value FROM meta WHERE key = ?1", "oidc", sql::decode_opt_text);
  if (!v) {
    if (v.error().kind() == sql::DbError::Kind::QueryReturnedNoRows) return std::optional<OidcConfig>();
    return std::unexpected(db::internal(std::move(v).error()));
  }
  if (!*v) return std::optional<OidcConfig>();
  auto doc = json::parse(**v);
  if (!doc || !doc->is_object()) return std::optional<OidcConfig>();
  auto* issuer = doc->find("issuer");
  auto* client = doc->find("client_id");
  auto* auto_p = doc->find("auto_provision");
  if (!issuer || !issuer->as_string() || !client || !client->as_string()) return std::optional<OidcConfig>();
  OidcConfig c{*issuer->as_string(), *client->as_string(), false};
  if (auto_p) {
    if (!auto_p->as_bool()) return std::optional<OidcConfig>();
    c.auto_provision = *auto_p->as_bool();
  }
  return std::optional<OidcConfig>(c);
}

db::ApiResult<void> require_https_issuer(std::string_view issuer) {
  auto refuse = [&] { return std::unexpected(db::bad_request(fmt::format("OIDC issuer {} must use https", issuer))); };
  std::string text = lower(issuer);
  bool https = text.starts_with("https://");
  if (!https && !text.starts_with("http://")) return refuse();
  std::string_view rest = std::string_view(text).substr(https ? 8 : 7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info would let "http://127.0.0.1@elsewhere/" name another host.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return refuse();
  std::string_view host, port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return refuse();
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return refuse();
    port = after.empty() ? after : after.substr(1);
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
  }
  if (host.empty() || !std::all_of(port.begin(), port.end(), ::isdigit)) return refuse();
  if (https) return {};
  if (host == "localhost" || host == "[::1]" || loopback_ipv4(host)) return {};
  return refuse();
}

db::ApiResult<std::unique_ptr<egress::Client>> oidc_http_client() {
  auto client = egress::Client::build_https(std::chrono::seconds(15));
  if (!client) return std::unexpected(api::from_other_error(client.error()));
  return std::move(*client);
}

std::string oidc_subject_key(std::string_view issuer, std::string_view sub) {
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  return fmt::format("{}|{}", issuer, sub);
}

db::ApiResult<int64_t> oidc_user_for_claims(sql::Conn& conn, const OidcConfig& config, const Claims& claims) {
  auto tx = TROV_TRY(db::api(conn.begin()));
  auto body = [&]() -> db::ApiResult<int64_t> {
    std::string key = oidc_subject_key(config.issuer, claims.sub);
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
    if (claims.email && claims.email_verified) {
      if (auto id = TROV_TRY(pick("SELECT id, disabled FROM users WHERE lower(email) = lower(?1) AND oidc_subject IS NULL",
                                  *claims.email))) {
        TROV_TRY(db::api(conn.execute("UPDATE users SET oidc_subject = ?2 WHERE id = ?1", {*id, key})));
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
    for (auto& c : base) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u < 0x80 && std::isalpha(u)) c = static_cast<char>(std::tolower(u));
      else if (!(u < 0x80 && (std::isdigit(u) || c == '-' || c == '.' || c == '_'))) c = '-';
    }
    auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    size_t b = 0, e = base.size();
    while (b < e && !alnum(base[b])) ++b;
    while (e > b && !alnum(base[e - 1])) --e;
    base = base.substr(b, e - b);
    if (base.empty()) base = "user";
    else base = base.substr(0, 48);
    std::string name = base;
    for (int n = 2; TROV_TRY(db::api(db::exists(conn, "SELECT 1 FROM users WHERE name = ?1", name))); ++n)
      name = fmt::format("{}-{}", base, n);
    if (auto ok = check_name("user", name); !ok) return std::unexpected(db::bad_request(ok.error().display()));
    int64_t id = TROV_TRY(db::create_user(conn, name, false));
    TROV_TRY(db::api(conn.execute("UPDATE users SET email = ?2, oidc_subject = ?3 WHERE id = ?1",
                                  {id, claims.email, key})));
    return id;
  };
  auto r = body();
  if (!r) {
    (void)tx.rollback();
    return r;
  }
  TROV_TRY(db::api(tx.commit()));
  return r;
}

}  // namespace trov::ops
