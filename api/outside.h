#pragma once

// JSON documents that outside services send the server: the OpenID Connect
// provider's discovery document, the claims of an ID token, and the
// temporary credentials of a container or instance credentials endpoint.
// Read with api::read_server (no request path; the record names appear in
// the messages).

#include <optional>
#include <string>
#include <type_traits>

namespace trov::json {
struct RecordDesc;
}

namespace trov::api {

struct Discovery {
  std::string issuer;
  std::string jwks_uri;
  std::optional<std::string> device_authorization_endpoint;
  std::optional<std::string> token_endpoint;
  bool operator==(const Discovery&) const = default;
};

struct Claims {
  std::string sub;
  std::optional<std::string> email;
  std::optional<bool> email_verified;
  std::optional<std::string> preferred_username;
  bool operator==(const Claims&) const = default;
};

struct RoleCredentials {
  std::string access_key_id;      // `AccessKeyId`
  std::string secret_access_key;  // `SecretAccessKey`
  std::string token;       // `Token`
  std::string expiration;  // `Expiration`
  bool operator==(const RoleCredentials&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<Discovery>);
const json::RecordDesc& json_record(std::type_identity<Claims>);
const json::RecordDesc& json_record(std::type_identity<RoleCredentials>);

}  // namespace trov::api
