/*
 * Describes to the JSON layer how several structs map to keys, and turns text into those structs.
 * Each descriptor is built once and shared; the typed readers are thin wrappers that pick the
 * struct, so the rules for keys live in the descriptors alone. Loading the configuration goes from
 * disk through such a reader and adds the path to an error, while the endpoint check works on an
 * already parsed document.
 */
#include "lib/local_files.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::local_files {

namespace fs = std::filesystem;

// The tag parameter carries no data: it selects the overload for a struct and lets generic code
// find it by argument-dependent lookup in this namespace. The field order matters as well as the
// keys, because snap_field_index returns positions in this list and the array form is read by
// position.
const json::RecordDesc& json_record(std::type_identity<Snap>) {
  // The function-local static is built on the first call, safely even when threads race for it,
  // and the returned reference stays valid for later callers.
  static const auto d = json::record("Snap", {
                                                 json::field<&Snap::state>("state"),
                                                 json::field<&Snap::snapshots>("snapshots"),
                                                 json::field<&Snap::changesets>("changesets", json::Default),
                                                 json::field<&Snap::records>("records", json::Default, json::OmitEmpty),
                                                 json::field<&Snap::working>("working"),
                                                 json::field<&Snap::applied>("applied", json::Default, json::OmitNone),
                                             });
  return d;
}

// The id here can differ from the number in the file name. With a last file numbered 7, push_op
// stores an entry of id 5 in file 8 and leaves the id at 5.
const json::RecordDesc& json_record(std::type_identity<Entry>) {
  static const auto d = json::record("Entry", {
                                                  json::field<&Entry::id>("id"),
                                                  json::field<&Entry::at>("at"),
                                                  json::field<&Entry::command>("command"),
                                                  json::field<&Entry::before>("before"),
                                              });
  return d;
}

const json::RecordDesc& json_record(std::type_identity<ServerEntry>) {
  static const auto d = json::record("ServerEntry", {
                                                        json::field<&ServerEntry::user>("user"),
                                                        json::field<&ServerEntry::ca_cert>("ca_cert", json::Default),
                                                        json::field<&ServerEntry::token_store>("token_store"),
                                                    });
  return d;
}

// Nothing here checks that default_server names a key of servers; a caller has to handle a name
// that is not in the map.
const json::RecordDesc& json_record(std::type_identity<Config>) {
  static const auto d =
      json::record("Config", {
                                 json::field<&Config::default_server>("default_server", json::Default),
                                 json::field<&Config::servers>("servers", json::Default),
                                 json::field<&Config::persona>("persona", json::Default),
                                 json::field<&Config::signing_key>("signing_key", json::Default, json::OmitNone),
                             });
  return d;
}

const json::RecordDesc& json_record(std::type_identity<Discovery>) {
  // Both keys may be absent from the object, but the array form has both.
  static const auto d = json::record(
      "Discovery", {
                       json::field<&Discovery::device_authorization_endpoint>("device_authorization_endpoint",
                                                                              json::Optional),
                       json::field<&Discovery::token_endpoint>("token_endpoint", json::Optional),
                   });
  return d;
}

// An interval or expires_in that was not given stays an empty optional, distinct from 0; no
// fallback number is filled in here.
const json::RecordDesc& json_record(std::type_identity<DeviceAuth>) {
  static const auto d = json::record(
      "DeviceAuth", {
                        json::field<&DeviceAuth::device_code>("device_code"),
                        json::field<&DeviceAuth::user_code>("user_code"),
                        json::field<&DeviceAuth::verification_uri>("verification_uri"),
                        json::field<&DeviceAuth::verification_uri_complete>("verification_uri_complete", json::Default),
                        json::field<&DeviceAuth::interval>("interval", json::Default),
                        json::field<&DeviceAuth::expires_in>("expires_in", json::Default),
                    });
  return d;
}

// Nothing here demands exactly one of the two fields, so a caller must be ready for both or
// neither.
const json::RecordDesc& json_record(std::type_identity<TokenResponse>) {
  static const auto d = json::record("TokenResponse", {
                                                          json::field<&TokenResponse::id_token>("id_token", json::Default),
                                                          json::field<&TokenResponse::error>("error", json::Default),
                                                      });
  return d;
}

// Moving a field in the Snap descriptor changes these numbers: "records" is 3 only because three
// fields stand before it.
size_t snap_field_index(std::string_view key) {
  size_t i = json_record(std::type_identity<Snap>{}).find(key);
  return i == static_cast<size_t>(-1) ? SIZE_MAX : i;
}

// The result owns its strings, so the input may go away after the call. Errors carry no file name;
// callers such as load_config_file add it.
json::Result<Entry> read_entry_from_bytes(std::string_view bytes) { return json::from_bytes<Entry>(bytes); }
json::Result<Entry> read_entry_from_str(std::string_view text) { return json::from_str<Entry>(text); }
json::Result<Snap> read_snap_from_bytes(std::string_view bytes) { return json::from_bytes<Snap>(bytes); }
json::Result<Snap> read_snap_from_str(std::string_view text) { return json::from_str<Snap>(text); }
json::Result<Config> read_config(std::string_view bytes) { return json::from_bytes<Config>(bytes); }
json::Result<ServerEntry> read_server_entry(std::string_view bytes) { return json::from_bytes<ServerEntry>(bytes); }
json::Result<Discovery> read_discovery(std::string_view bytes) { return json::from_bytes<Discovery>(bytes); }
json::Result<DeviceAuth> read_device_auth(std::string_view bytes) { return json::from_bytes<DeviceAuth>(bytes); }
json::Result<TokenResponse> read_token_response(std::string_view bytes) {
  return json::from_bytes<TokenResponse>(bytes);
}

client::Result<Config> load_config_file(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  // A path that cannot be examined, say below a directory without search permission, also ends
  // here as an empty configuration. A file that can be examined but not opened is an error below.
  if (ec || !fs::exists(path, ec)) return Config{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(client::Error::io_errno(errno).context(fmt::format("reading {}", path.string())));
  std::stringstream ss;
  // An empty file puts no characters into the stream, and its empty text still goes to the parser,
  // unlike a missing file.
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(client::Error::io_errno(EIO).context(fmt::format("reading {}", path.string())));
  auto cfg = read_config(ss.str());
  if (!cfg) return std::unexpected(client::Error(std::move(cfg).error()).context(fmt::format("parsing {}", path.string())));
  return std::move(*cfg);
}

client::Result<std::pair<std::string, std::string>> device_endpoints(const Discovery& d) {
  // Checked first, so a document lacking both endpoints reports missing device login. Only
  // presence is tested: an empty string passes.
  if (!d.device_authorization_endpoint)
    return std::unexpected(
        client::Error::user("the identity provider does not support device login", "ask an admin for a token"));
  if (!d.token_endpoint)
    return std::unexpected(client::Error::user("the identity provider has no token endpoint", "ask an admin for a token"));
  // Both strings have the same type, so the compiler would not notice a swap: device authorization
  // comes first, token second.
  return std::pair{*d.device_authorization_endpoint, *d.token_endpoint};
}

}  // namespace trov::local_files
