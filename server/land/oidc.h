#pragma once

// The server's OIDC settings and the users that verified ID-token claims
// stand for.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/db/errors.h"
#include "server/http/egress.h"
#include "server/sql/conn.h"

namespace trov::ops {

struct OidcConfig {
  std::string issuer;
  std::string client_id;
  bool auto_provision = false;
};

struct Claims {
  std::string sub;
  std::optional<std::string> email;
  bool email_verified = false;
  std::optional<std::string> preferred_username;
};

db::ApiResult<std::optional<OidcConfig>> load_oidc_config(sql::Conn& conn);
// https, or plain http only to this machine: the host "localhost" or a
// loopback IP literal. An issuer with user info ("a@b") is refused.
db::ApiResult<void> require_https_issuer(std::string_view issuer);
// The client for talking to the provider: https only, the system's root
// certificates, 15 seconds per request.
db::ApiResult<std::unique_ptr<egress::Client>> oidc_http_client();
// "{issuer without trailing slashes}|{sub}"
std::string oidc_subject_key(std::string_view issuer, std::string_view sub);
// The linked user, a user linked now by a verified e-mail, or a new one when
// the settings allow; in one transaction.
db::ApiResult<int64_t> oidc_user_for_claims(sql::Conn& conn, const OidcConfig& config, const Claims& claims);

}  // namespace trov::ops
