/*
 * Declares plain value structs for webhooks, import results and exported accounts, with the
 * json_record overloads that tie each of them to its JSON description. Their only behaviour is
 * defaulted equality, and their numbers and flags have initializers, so a default-constructed
 * record holds no indeterminate value. Records nest by value: WebhookCreated owns its WebhookInfo,
 * and Users owns its three lists, so copying one copies what it holds.
 */
#pragma once

// Event, webhook and export records.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/enums.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/uuid.h"

namespace trov::json {
// A declaration is enough for the overloads below, which return a reference. Code that builds or
// looks into a RecordDesc needs core/json_record.h.
struct RecordDesc;
}

namespace trov::api {

// One webhook.
struct WebhookInfo {
  int64_t id = 0;
  std::string url;
  std::vector<std::string> events;
  std::string created_at;
  int64_t last_event_id = 0;
  std::optional<std::string> last_error;
  // Compares member by member. An unset last_error differs from one that holds an empty string.
  bool operator==(const WebhookInfo&) const = default;
};

// Answer of POST `/webhooks`.
struct WebhookCreated {
  WebhookInfo webhook;
  std::string secret;
  bool operator==(const WebhookCreated&) const = default;
};

// One user of an export.
struct UserMapping {
  std::string from;
  std::string to;
  std::string how;
  bool operator==(const UserMapping&) const = default;
};

// Answer of POST `/api/v1/import`.
struct ImportResult {
  std::string project;
  uint32_t version = 0;
  uint64_t tip = 0;
  // A map stays sorted by key, so equality does not depend on insertion order, as it does for the
  // vectors below.
  std::map<std::string, uint64_t> tables;
  uint64_t objects = 0;
  std::vector<UserMapping> users;
  std::vector<std::string> warnings;
  bool operator==(const ImportResult&) const = default;
};

struct ExportedUser {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> email;
  bool operator==(const ExportedUser&) const = default;
};

struct ExportedPersona {
  int64_t id = 0;
  int64_t user_id = 0;
  std::string name;
  bool operator==(const ExportedPersona&) const = default;
};

// One signing key.
struct ExportedKey {
  int64_t user_id = 0;
  std::optional<std::string> persona;
  std::string public_key;
  std::string fingerprint;
  std::string algorithm;
  std::string label;
  std::string created_at;
  bool revoked = false;
  bool operator==(const ExportedKey&) const = default;
};

// The whole of `users.json`.
struct Users {
  std::vector<ExportedUser> users;
  std::vector<ExportedPersona> personas;
  std::vector<ExportedKey> keys;
  bool operator==(const Users&) const = default;
};

// A new record needs its struct, a declaration here and a definition in the source file; without
// the definition, code that calls the overload fails to link.
const json::RecordDesc& json_record(std::type_identity<WebhookInfo>);
const json::RecordDesc& json_record(std::type_identity<WebhookCreated>);
const json::RecordDesc& json_record(std::type_identity<UserMapping>);
const json::RecordDesc& json_record(std::type_identity<ImportResult>);
const json::RecordDesc& json_record(std::type_identity<ExportedUser>);
const json::RecordDesc& json_record(std::type_identity<ExportedPersona>);
const json::RecordDesc& json_record(std::type_identity<ExportedKey>);
const json::RecordDesc& json_record(std::type_identity<Users>);

}  // namespace trov::api
