/*
 * Takes one ID token through the whole check: it fetches the provider's document and keys over a
 * single client, picks the key by the token's header, validates the token and reads the payload
 * into claims. Errors from fetching are passed on unchanged, while a failure of the token or its
 * key goes through rejected.
 */
#include "server/oidc/sign_in.h"

#include <fmt/format.h>

#include "api/read.h"
#include "server/oidc/discovery.h"
#include "server/oidc/jwt.h"

namespace trov::oidc {

namespace {

ApiError rejected(std::string_view reason) {
  return db::refusal(401, "unauthorized", fmt::format("ID token rejected: {}", reason));
}

}  // namespace

db::ApiResult<ops::Claims> verify_id_token(const ops::OidcConfig& config, std::string_view id_token, int64_t now) {
  TROV_TRY(ops::require_https_issuer(config.issuer));
  auto client = TROV_TRY(ops::oidc_http_client());
  Discovery doc = TROV_TRY(discover(*client, config.issuer));
  std::vector<json::Value> keys = TROV_TRY(fetch_jwks(*client, doc.jwks_uri));

  auto header = jwt::decode_header(id_token);
  if (!header) return std::unexpected(rejected(header.error()));
  const json::Value* jwk = jwt::pick_key(keys, header->kid);
  if (!jwk) return std::unexpected(rejected("no matching signing key"));
  auto key = jwt::decoding_key(*jwk);
  if (!key) return std::unexpected(rejected(key.error()));

  jwt::Validation v;
  v.algorithm = header->alg;
  v.audience = config.client_id;
  // This is the document's spelling, not the configured one: discover lets the two differ in
  // trailing slashes, while validate compares `iss` exactly.
  v.issuer = doc.issuer;
  v.leeway_secs = kExpiryLeewaySecs;
  v.now = now;
  auto payload = jwt::validate(id_token, *key, v);
  if (!payload) return std::unexpected(rejected(payload.error()));
  auto claims = api::read_server<ops::Claims>(json::to_string(*payload));
  if (!claims) return std::unexpected(rejected(claims.error().display()));
  return std::move(*claims);
}

}  // namespace trov::oidc
