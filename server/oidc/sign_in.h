#pragma once

// The check of an ID token against the configured provider, before the
// sign-in finds or makes the account: the provider's discovery document,
// its key set, the key the token names, then the token itself.

#include <cstdint>
#include <string_view>

#include "server/db/errors.h"
#include "server/land/oidc.h"

namespace trov::oidc {

// How much past `exp` a token is still taken, for clocks that differ.
inline constexpr int64_t kExpiryLeewaySecs = 60;

// The token's claims once it is verified: issued by the discovery
// document's `issuer` (byte for byte), for the configured client, not
// expired, signed with the provider's key under the algorithm its header
// names. Fetch failures are 400 as for discovery; a token that does not pass
// is 401 "ID token rejected: {}".
db::ApiResult<ops::Claims> verify_id_token(const ops::OidcConfig& config, std::string_view id_token, int64_t now);

}  // namespace trov::oidc
