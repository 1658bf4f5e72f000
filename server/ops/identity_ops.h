#pragma once

// The operations behind the identity routes: who the caller is, the public
// sign-in settings, the caller's own tokens (listing, making a narrower one,
// revoking) and signing keys. Each is one unit of work that a handler runs
// through api::blocking for the authenticated caller; on PostgreSQL the
// runner keeps it in one transaction, on SQLite each statement commits by
// itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/attest.h"
#include "api/identity.h"
#include "api/identity_bodies.h"
#include "core/json.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/db/tokens.h"
#include "server/land/oidc.h"
#include "server/sql/conn.h"

namespace trov::identity_ops {

using db::ApiResult;
using db::Caller;

ApiResult<api::WhoAmI> whoami(sql::Conn& conn, const Caller& caller);

// The stored OpenID Connect settings (meta key `oidc`), kept with the other
// OIDC operations.
using ops::load_oidc_config;
ApiResult<api::AuthConfig> auth_config(sql::Conn& conn);
// Replaces the stored settings with `settings.oidc` ("null" when none) and
// records the "oidc.set" event with the settings as sent; gives them back.
ApiResult<api::AuthConfig> set_oidc_config(sql::Conn& conn, const Caller& caller, const api::AuthConfig& settings);

// The earlier of a requested expiry and the caller's own (RFC 3339 texts
// compare in time order); either one alone; none when neither is set.
std::optional<std::string> cap_token_expiry(const std::optional<std::string>& requested, const Caller& caller);

// Every token of the caller's user, revoked ones too, by id, the caller's own
// marked current.
ApiResult<std::vector<api::TokenInfo>> list_tokens(sql::Conn& conn, const Caller& caller);
// A token never wider than the caller's: scope, project, persona and expiry
// are bounded by the caller's token.
ApiResult<api::IssuedToken> create_token(sql::Conn& conn, const Caller& caller, const api::CreateToken& body);
// Revokes one token of the caller's user (any user's for a server admin).
// Revoking a token other than the one making the request needs a token of at
// least write scope that is not limited to one project.
ApiResult<json::Value> revoke_token(sql::Conn& conn, const Caller& caller, int64_t id);

// The caller's signing keys that are not revoked, by id.
ApiResult<std::vector<api::KeyInfo>> list_keys(sql::Conn& conn, const Caller& caller);
// Registers a key for the caller (bound to the body's persona, made when
// new). Adding and revoking keys needs a token of write scope or more that
// is not limited to one project: a key vouches for everything it signs.
ApiResult<api::KeyInfo> add_key(sql::Conn& conn, const Caller& caller, const api::AddKey& body);
// Revokes one key of the caller's user; the row stays for judging old
// signatures.
ApiResult<json::Value> revoke_key(sql::Conn& conn, const Caller& caller, int64_t id);

}  // namespace trov::identity_ops
