#pragma once

// What the server fetches from the OpenID provider: its discovery document
// and the JWK set it names. Each call makes a new request (nothing is
// cached) on the calling thread, which is one of the blocking pool's.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api/outside.h"
#include "core/json.h"
#include "server/db/errors.h"
#include "server/http/egress.h"

namespace trov::oidc {

using Discovery = api::Discovery;

// GET of `url`: the body of a 2xx answer, else 400 "cannot reach {}: {}"
// (not sent or not answered) or "{} returned {}" (any other status,
// redirects included: they are not followed).
db::ApiResult<std::string> fetch(egress::Client& client, const std::string& url);

// The issuer's document, from "{issuer without trailing /}/.well-known/
// openid-configuration", after the issuer rule; its `issuer` must be the
// configured one, trailing "/" aside.
db::ApiResult<Discovery> discover(egress::Client& client, std::string_view issuer);
// The same with a client of its own.
db::ApiResult<Discovery> discover(std::string_view issuer);

// The keys published at `jwks_uri`, which must pass the same rule as the
// issuer: 400 "OIDC key set {} must use https" otherwise.
db::ApiResult<std::vector<json::Value>> fetch_jwks(egress::Client& client, const std::string& jwks_uri);

}  // namespace trov::oidc
