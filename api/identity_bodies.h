#pragma once

// Request bodies of identity and sign-in: users, tokens, personas, signing
// keys, avatars, the sign-in settings, OpenID Connect and device sign-in,
// and an administrator disabling or acting as a user.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "api/enums.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/uuid.h"

namespace trov::json {
struct RecordDesc;
}

namespace trov::api {

// A new user, made by an administrator. Read by POST /api/v1/admin/users.
struct CreateUser {
  std::string name;
  bool admin = false;
  std::optional<std::string> email;
  bool operator==(const CreateUser&) const = default;
};

// A new access token for the caller. Read by POST /api/v1/tokens.
struct CreateToken {
  std::string label;
  std::optional<Role> scope;
  std::optional<std::string> project;
  std::optional<std::string> persona;
  std::optional<uint32_t> expires_in_days;
  bool operator==(const CreateToken&) const = default;
};

// A new persona of the caller. Read by POST /api/v1/personas.
struct CreatePersona {
  std::string name;
  bool operator==(const CreatePersona&) const = default;
};

// A signing key to register for the caller. Read by POST /api/v1/keys.
struct AddKey {
  std::string public_key;
  std::string label;
  std::optional<std::string> persona;
  bool operator==(const AddKey&) const = default;
};

// Sign-in with an identity token of the configured OpenID Connect provider.
// Read by POST /api/v1/auth/oidc.
struct OidcLogin {
  std::string id_token;
  std::optional<std::string> label;
  bool operator==(const OidcLogin&) const = default;
};

// Where the caller's avatar comes from: one of the built-in placeholders, or
// the profile picture of an account on an outside service. The reader takes
// any combination; the avatar handler refuses a body that does not set exactly
// one of the three, with the message "set exactly one of placeholder, github
// or x". Read by PUT /api/v1/user/avatar.
struct SetAvatar {
  std::optional<std::string> placeholder;
  std::optional<std::string> github;
  std::optional<std::string> x;
  bool operator==(const SetAvatar&) const = default;
};

// The OpenID Connect provider the server trusts.
struct OidcConfig {
  std::string issuer;
  std::string client_id;
  bool auto_provision = false;
  bool operator==(const OidcConfig&) const = default;
};

// The server's sign-in settings, set by an administrator. Read by PUT
// /api/v1/admin/oidc.
struct AuthConfig {
  std::optional<OidcConfig> oidc;
  bool web_login = false;
  bool operator==(const AuthConfig&) const = default;
};

// The command line starts a device sign-in. Read by POST /api/v1/auth/device.
struct DeviceLoginStart {
  std::string client;
  bool operator==(const DeviceLoginStart&) const = default;
};

// The command line asks whether a device sign-in has been approved. Read by
// POST /api/v1/auth/device/poll.
struct DevicePoll {
  std::string poll;
  bool operator==(const DevicePoll&) const = default;
};

// An administrator disables or enables a user. Read by POST
// /api/v1/admin/users/{name}/disable.
struct DisableUser {
  bool disabled = false;
  bool operator==(const DisableUser&) const = default;
};

// An administrator asks to act as the user named in the path. Read by POST
// /api/v1/admin/users/{name}/impersonate.
struct ImpersonateRequest {
  std::optional<std::string> persona;
  std::optional<uint32_t> hours;
  bool operator==(const ImpersonateRequest&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<CreateUser>);
const json::RecordDesc& json_record(std::type_identity<CreateToken>);
const json::RecordDesc& json_record(std::type_identity<CreatePersona>);
const json::RecordDesc& json_record(std::type_identity<AddKey>);
const json::RecordDesc& json_record(std::type_identity<OidcLogin>);
const json::RecordDesc& json_record(std::type_identity<SetAvatar>);
const json::RecordDesc& json_record(std::type_identity<OidcConfig>);
const json::RecordDesc& json_record(std::type_identity<AuthConfig>);
const json::RecordDesc& json_record(std::type_identity<DeviceLoginStart>);
const json::RecordDesc& json_record(std::type_identity<DevicePoll>);
const json::RecordDesc& json_record(std::type_identity<DisableUser>);
const json::RecordDesc& json_record(std::type_identity<ImpersonateRequest>);

}  // namespace trov::api
