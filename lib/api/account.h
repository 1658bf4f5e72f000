/*
 * Holds plain value structs for account requests and answers, and declares for each the
 * json_record overload that yields its key table. The structs contain no JSON code themselves; the
 * type tag alone links a struct to its table. Numbers and flags have initializers, so a
 * default-constructed record holds no indeterminate value.
 */
#pragma once

// The client's records of signing in and of the signed-in account.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace trov::json {
// A forward declaration is enough, because the functions below only return references to it.
struct RecordDesc;
}

namespace trov::api {

struct UserInfo {
  std::string name;
  bool admin = false;
  // Kept as text; this record neither parses nor checks the time.
  std::string created_at;
  std::optional<std::string> email;
  bool disabled = false;
  std::optional<std::string> avatar_url;
  uint64_t uploaded_bytes = 0;
  // Compares all members, uploaded_bytes included, so two answers about one user are unequal once
  // that count changes.
  bool operator==(const UserInfo&) const = default;
};

struct ServerInfo {
  std::string name;
  std::string version;
  std::string api;
  uint64_t encoding = 0;
  bool operator==(const ServerInfo&) const = default;
};

// GET /whoami
struct WhoAmI {
  UserInfo user;
  std::string persona;
  ServerInfo server;
  bool operator==(const WhoAmI&) const = default;
};

struct OidcConfig {
  std::string issuer;
  std::string client_id;
  bool auto_provision = false;
  bool operator==(const OidcConfig&) const = default;
};

// GET /auth/config
struct AuthConfig {
  // nullopt is distinct from a provider whose strings are empty.
  std::optional<OidcConfig> oidc;
  bool web_login = false;
  bool operator==(const AuthConfig&) const = default;
};

// POST /auth/device
struct DeviceLoginStart {
  std::string client;
};
struct DeviceLogin {
  std::string user_code;
  std::string verify_url;
  std::string poll;
  // The numbers as received. lib/account.h has the bounds, 1 to 300 s for an interval and 86400 s
  // for a code's life; this record enforces none of them.
  uint64_t interval = 0;
  uint64_t expires_in = 0;
};

// POST /auth/device/poll
struct DevicePoll {
  std::string poll;
};
struct DevicePollResult {
  std::string status;
  std::optional<std::string> token;
};

// POST /auth/oidc
struct OidcLogin {
  std::string id_token;
  std::string label;
};
struct IssuedToken {
  std::string user;
  std::string token;
};

struct CreatePersona {
  std::string name;
};
struct PersonaInfo {
  std::string name;
  std::string created_at;
  std::optional<std::string> last_used_at;
  bool operator==(const PersonaInfo&) const = default;
};

// POST /tokens
struct CreateToken {
  std::string label;
  std::optional<std::string> scope;
  std::optional<std::string> project;
  std::optional<std::string> persona;
  // Unset is distinct from 0, so test the optional and not the number.
  std::optional<uint32_t> expires_in_days;
};
struct TokenInfo {
  // The same type that account::revoke_token takes, so an id from the listing passes without
  // conversion.
  int64_t id = 0;
  std::string label;
  std::optional<std::string> scope;
  std::optional<std::string> project;
  std::optional<std::string> persona;
  std::string created_at;
  std::optional<std::string> last_used_at;
  std::optional<std::string> expires_at;
  bool revoked = false;
  bool current = false;
  bool operator==(const TokenInfo&) const = default;
};

// std::type_identity<T> brings T's namespace into argument-dependent lookup, so an unqualified
// json_record call can find these overloads while they stay in trov::api. A new record needs a
// declaration here and a table in account.cpp.
const json::RecordDesc& json_record(std::type_identity<CreatePersona>);
const json::RecordDesc& json_record(std::type_identity<PersonaInfo>);
const json::RecordDesc& json_record(std::type_identity<CreateToken>);
const json::RecordDesc& json_record(std::type_identity<TokenInfo>);
const json::RecordDesc& json_record(std::type_identity<UserInfo>);
const json::RecordDesc& json_record(std::type_identity<ServerInfo>);
const json::RecordDesc& json_record(std::type_identity<WhoAmI>);
const json::RecordDesc& json_record(std::type_identity<OidcConfig>);
const json::RecordDesc& json_record(std::type_identity<AuthConfig>);
const json::RecordDesc& json_record(std::type_identity<DeviceLoginStart>);
const json::RecordDesc& json_record(std::type_identity<DeviceLogin>);
const json::RecordDesc& json_record(std::type_identity<DevicePoll>);
const json::RecordDesc& json_record(std::type_identity<DevicePollResult>);
const json::RecordDesc& json_record(std::type_identity<OidcLogin>);
const json::RecordDesc& json_record(std::type_identity<IssuedToken>);

}  // namespace trov::api
