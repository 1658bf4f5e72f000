#pragma once

// The server's OIDC settings and the users that verified ID-token claims
// stand for.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/identity.h"
#include "api/identity_bodies.h"
#include "api/outside.h"
#include "server/db/errors.h"
#include "server/http/egress.h"
#include "server/sql/conn.h"

namespace trov::ops {

// The settings record and the claims read from a verified ID token are the
// wire records.
using OidcConfig = api::OidcConfig;
using Claims = api::Claims;

// The stored settings (meta key `oidc`): none when there is no row, the
// stored "null", or a text that does not read as settings.
db::ApiResult<std::optional<OidcConfig>> load_oidc_config(sql::Conn& conn);
// A URL the server may fetch from the provider: https, or plain http only to
// this machine (core/local_url.h), as libcurl reads it; never with user info
// ("http://127.0.0.1@elsewhere/" goes elsewhere). The scheme is matched as
// written, in lower case.
bool provider_url_allowed(std::string_view url);
// The issuer rule: provider_url_allowed, else 400 "OIDC issuer {} must use
// https".
db::ApiResult<void> require_https_issuer(std::string_view issuer);
// The client for talking to the provider: https (plain http only to this
// machine), the system's root certificates, 15 seconds per request, no
// redirects followed.
db::ApiResult<std::unique_ptr<egress::Client>> oidc_http_client();
// "{issuer without trailing slashes}|{sub}"
std::string oidc_subject_key(std::string_view issuer, std::string_view sub);
// The linked user, a user linked now by an e-mail the provider says it has
// verified (recorded as an "oidc.link" event), or a new one when the
// settings allow; in one transaction of its own.
db::ApiResult<int64_t> oidc_user_for_claims(sql::Conn& conn, const OidcConfig& config, const Claims& claims);
// The same inside the caller's transaction.
db::ApiResult<int64_t> find_oidc_user(sql::Conn& conn, const OidcConfig& config, const Claims& claims);

// How long a token issued by an OIDC sign-in lives: 30 days.
inline constexpr int64_t kOidcTokenSecs = 2592000;

// Sign-in by verified claims, in one transaction: the user as above, then a
// token of scope admin with no project or persona, expiring 30 days after
// issue, labelled `label` or "oidc login".
db::ApiResult<api::IssuedToken> complete_oidc_login(sql::Conn& conn, const OidcConfig& config, const Claims& claims,
                                                    const std::optional<std::string>& label);

}  // namespace trov::ops
