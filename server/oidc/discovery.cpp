/*
 * Makes the requests that an ID token check depends on, for the provider's discovery document and
 * its signing keys, and turns a failed request or an unreadable body into a 400. Both go through
 * fetch, which yields a body only for a 2xx answer. The key set's address comes from the
 * provider's own document, so fetch_jwks checks it before any request is sent to it.
 */
#include "server/oidc/discovery.h"

#include <fmt/format.h>

#include "api/read.h"
#include "lib/http_client.h"
#include "server/land/oidc.h"
#include "server/oidc/jwt.h"

namespace trov::oidc {

namespace {

// Removes all trailing slashes, not just one: "a//" becomes "a". The result still points into the
// caller's text.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

db::ApiResult<std::string> fetch(egress::Client& client, const std::string& url) {
  auto got = client.get(url, {});
  if (!got) return std::unexpected(db::bad_request(fmt::format("cannot reach {}: {}", url, got.error())));
  if (got->status < 200 || got->status > 299)
    return std::unexpected(
        db::bad_request(fmt::format("{} returned {}", url, client::status_text(static_cast<uint16_t>(got->status)))));
  return std::move(got->body);
}

db::ApiResult<Discovery> discover(egress::Client& client, std::string_view issuer) {
  TROV_TRY(ops::require_https_issuer(issuer));
  std::string url = fmt::format("{}/.well-known/openid-configuration", without_trailing_slashes(issuer));
  std::string body = TROV_TRY(fetch(client, url));
  auto doc = api::read_server<Discovery>(body);
  if (!doc) return std::unexpected(db::bad_request(fmt::format("bad response from {}: {}", url, doc.error().display())));
  // Both sides are trimmed, so a "/" at the end of either is no mismatch. The document is returned
  // with its own spelling, which verify_id_token later compares with `iss` exactly.
  if (without_trailing_slashes(doc->issuer) != without_trailing_slashes(issuer))
    return std::unexpected(
        db::bad_request(fmt::format("discovery document names issuer {} instead of {}", doc->issuer, issuer)));
  return std::move(*doc);
}

db::ApiResult<Discovery> discover(std::string_view issuer) {
  TROV_TRY(ops::require_https_issuer(issuer));
  auto client = TROV_TRY(ops::oidc_http_client());
  return discover(*client, issuer);
}

db::ApiResult<std::vector<json::Value>> fetch_jwks(egress::Client& client, const std::string& jwks_uri) {
  if (!ops::provider_url_allowed(jwks_uri))
    return std::unexpected(db::bad_request(fmt::format("OIDC key set {} must use https", jwks_uri)));
  std::string body = TROV_TRY(fetch(client, jwks_uri));
  auto keys = jwt::read_jwk_set(body);
  if (!keys) return std::unexpected(db::bad_request(fmt::format("bad response from {}: {}", jwks_uri, keys.error())));
  return std::move(*keys);
}

}  // namespace trov::oidc
