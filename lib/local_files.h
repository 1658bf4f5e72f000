#pragma once

// Readers of the client's JSON documents that are not API records: the
// entries of a worktree's operation log (Entry, holding the Snap of the
// worktree taken before a command), the per-user config.json (Config with
// one ServerEntry per server) and three answers of an OpenID Connect
// identity provider during device sign-in (Discovery, DeviceAuth,
// TokenResponse). Every reader follows the shared record rules
// (core/json_record.h): an object with keys in any order, unknown keys
// skipped, or the array of the fields in declaration order.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/file_change.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/uuid.h"
#include "lib/error.h"
#include "lib/local/changesets.h"
#include "lib/worktree/state.h"

namespace trov::json {
struct RecordDesc;
}

namespace trov::local_files {

// The undo snapshot of a worktree.
struct Snap {
  worktree::WorktreeState state;
  // The applied changesets with their file changes (as applied.json holds).
  std::map<Uuid, std::vector<FileChange>> snapshots;
  // Records held inline (empty in snapshots of the current client).
  std::vector<local::LocalChangeset> changesets;
  // Stored objects that each hold one local changeset record as JSON.
  std::vector<Hash> records;
  // The stored tree of the working files as they were.
  Hash working;
  // The stored JSON of the applied map (as applied.json holds it), in place
  // of `snapshots`, which then stays empty: an entry holds ids, so that its
  // size does not grow with the applied changesets.
  std::optional<Hash> applied;
  bool operator==(const Snap&) const = default;
};

// One operation-log entry, the file ops/<id in ten digits>.json.
struct Entry {
  uint64_t id = 0;
  std::string at;
  std::string command;
  Snap before;
  bool operator==(const Entry&) const = default;
};

struct ServerEntry {
  std::string user;
  std::optional<std::string> ca_cert;
  std::string token_store;
  bool operator==(const ServerEntry&) const = default;
};

struct Config {
  std::optional<std::string> default_server;
  std::map<std::string, ServerEntry> servers;
  std::optional<std::string> persona;
  std::optional<std::string> signing_key;
  bool operator==(const Config&) const = default;
};

struct Discovery {
  std::optional<std::string> device_authorization_endpoint;
  std::optional<std::string> token_endpoint;
  bool operator==(const Discovery&) const = default;
};

struct DeviceAuth {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::optional<uint64_t> interval;
  std::optional<uint64_t> expires_in;
  bool operator==(const DeviceAuth&) const = default;
};

struct TokenResponse {
  std::optional<std::string> id_token;
  std::optional<std::string> error;
  bool operator==(const TokenResponse&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<Snap>);
const json::RecordDesc& json_record(std::type_identity<Entry>);
const json::RecordDesc& json_record(std::type_identity<ServerEntry>);
const json::RecordDesc& json_record(std::type_identity<Config>);
const json::RecordDesc& json_record(std::type_identity<Discovery>);
const json::RecordDesc& json_record(std::type_identity<DeviceAuth>);
const json::RecordDesc& json_record(std::type_identity<TokenResponse>);

// The field of a Snap key: "state" 0 ... "working" 4, "applied" 5; SIZE_MAX
// for any other.
size_t snap_field_index(std::string_view key);

json::Result<Entry> read_entry_from_bytes(std::string_view bytes);
json::Result<Entry> read_entry_from_str(std::string_view text);
json::Result<Snap> read_snap_from_bytes(std::string_view bytes);
json::Result<Snap> read_snap_from_str(std::string_view text);
json::Result<Config> read_config(std::string_view bytes);
json::Result<ServerEntry> read_server_entry(std::string_view bytes);
json::Result<Discovery> read_discovery(std::string_view bytes);
json::Result<DeviceAuth> read_device_auth(std::string_view bytes);
json::Result<TokenResponse> read_token_response(std::string_view bytes);

// config.json at `path`: a file whose metadata cannot be read (a missing one)
// is the empty configuration; otherwise "reading {}" or "parsing {}" around
// the cause.
client::Result<Config> load_config_file(const std::filesystem::path& path);

// The sign-in endpoints of a discovery document, or the user errors
// "the identity provider does not support device login" and "the identity
// provider has no token endpoint" (hint "ask an admin for a token").
client::Result<std::pair<std::string, std::string>> device_endpoints(const Discovery& d);

}  // namespace trov::local_files
