/*
 * Holds the value types for accounts, access tokens, sign-in and avatars, and declares the
 * overloads that lead to their JSON descriptions. UserInfo is the shared part: IssuedToken and
 * WhoAmI embed it by value, so a member added there becomes part of both, in copies as well as in
 * comparisons. Values that may be absent are std::optional and start unset; the plain numbers and
 * flags start at zero or false.
 */
#pragma once

// Identity records: users, tokens, personas, sign-in and avatars.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/server_info.h"
#include "api/enums.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/uuid.h"

namespace trov::json {
struct RecordDesc;
}

namespace trov::api {

// One user.
struct UserInfo {
  std::string name;
  bool admin = false;
  std::string created_at;
  std::optional<std::string> email;
  bool disabled = false;
  std::optional<std::string> avatar_url;
  // Unset and 0 are different values here and compare unequal, so code that shows the count can
  // tell them apart.
  std::optional<uint64_t> uploaded_bytes;
  bool operator==(const UserInfo&) const = default;
};

// One token of the caller, without its secret.
struct TokenInfo {
  int64_t id = 0;
  std::string label;
  // The braces value-initialize the role; without them a default-constructed TokenInfo could hold
  // an indeterminate one.
  Role scope{};
  std::optional<std::string> project;
  std::optional<std::string> persona;
  std::string created_at;
  // Times are kept as text, so equality compares characters: two spellings of the same instant are
  // unequal.
  std::optional<std::string> last_used_at;
  std::optional<std::string> expires_at;
  bool revoked = false;
  bool current = false;
  bool operator==(const TokenInfo&) const = default;
};

// A token handed out.
struct IssuedToken {
  UserInfo user;
  std::string token;
  bool operator==(const IssuedToken&) const = default;
};

// One persona of the caller.
struct PersonaInfo {
  std::string name;
  std::string created_at;
  std::optional<std::string> last_used_at;
  bool operator==(const PersonaInfo&) const = default;
};

// Answer of GET `/api/v1/whoami`.
struct WhoAmI {
  UserInfo user;
  std::string persona;
  // Held by value, so ServerInfo must be a complete type, hence the include of api/server_info.h.
  // It also has to be comparable, or the defaulted operator== below would be deleted.
  ServerInfo server;
  bool operator==(const WhoAmI&) const = default;
};

// A started device sign-in.
struct DeviceLogin {
  std::string user_code;
  std::string verify_url;
  std::string poll;
  uint64_t interval = 0;
  uint64_t expires_in = 0;
  bool operator==(const DeviceLogin&) const = default;
};

struct DevicePollResult {
  std::string status;
  // Starts unset, so callers must test it before reading the text.
  std::optional<std::string> token;
  bool operator==(const DevicePollResult&) const = default;
};

// The caller's avatar.
struct AvatarInfo {
  std::string kind;
  std::optional<std::string> placeholder;
  std::optional<std::string> source;
  std::string url;
  std::vector<std::string> placeholders;
  bool operator==(const AvatarInfo&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<UserInfo>);
const json::RecordDesc& json_record(std::type_identity<TokenInfo>);
const json::RecordDesc& json_record(std::type_identity<IssuedToken>);
const json::RecordDesc& json_record(std::type_identity<PersonaInfo>);
const json::RecordDesc& json_record(std::type_identity<WhoAmI>);
const json::RecordDesc& json_record(std::type_identity<DeviceLogin>);
const json::RecordDesc& json_record(std::type_identity<DevicePollResult>);
const json::RecordDesc& json_record(std::type_identity<AvatarInfo>);

}  // namespace trov::api
