#pragma once

// The client's readers of records that several documents share: file
// references and entries, file changes and conflicts, landed changesets with
// their git origin, the server's error body, events of the event stream, and
// the path rules and owners of a project's rules.
//
// Each read_* function reads one whole document (the record, then only
// whitespace) from text (_from_str) or from bytes (_from_bytes, strings
// checked for UTF-8). Inside a larger document the same records are read at
// a reader's place with json::read<T>(reader) and are usable as fields of
// other records (core/json_record.h). Every error is one json::Error whose
// display() ends with " at line L column C".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/bytes.h"
#include "core/file_change.h"
#include "core/file_change_json.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/uuid.h"

namespace trov::records {

// One entry of a tree listing: a path with the FileRef members beside it in
// the same object. Only the object form is read; keys other than `path` are
// held (each as a JSON value, within the nesting limit) until the object
// closes, then `blob`, `exec`, `link` and `graph` are read from them and the
// rest dropped.
struct FileEntry {
  std::string path;
  FileRef file;
  bool operator==(const FileEntry&) const = default;
};

// The git commit a mainline revision came from.
struct GitOrigin {
  std::string commit;
  std::string author;
  std::string summary;
  std::string date;  // as sent
  std::string url;
  std::string into;
  bool operator==(const GitOrigin&) const = default;
};

// One changeset that a land took into the mainline.
struct LandedRef {
  Uuid id;
  std::string title;
  std::string owner;
  std::optional<GitOrigin> git;
  bool operator==(const LandedRef&) const = default;
};

// The server's error body.
struct ApiError {
  std::string error;  // the error code
  std::string message;
  std::optional<std::string> hint;
  std::optional<json::Value> detail;  // held whole; null reads as none
  bool operator==(const ApiError&) const = default;
};

// One event of a project's event stream.
struct EventInfo {
  int64_t id = 0;
  std::string kind;
  std::string user;
  std::string persona;
  json::Value detail;  // null is a value here
  std::string created_at;  // as sent
  bool operator==(const EventInfo&) const = default;
};

struct PathRule {
  std::string path;
  std::vector<std::string> require;
  bool operator==(const PathRule&) const = default;
};

struct PathOwner {
  std::string path;
  std::vector<std::string> users;
  bool operator==(const PathOwner&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<GitOrigin>);
const json::RecordDesc& json_record(std::type_identity<LandedRef>);
const json::RecordDesc& json_record(std::type_identity<ApiError>);
const json::RecordDesc& json_record(std::type_identity<EventInfo>);
const json::RecordDesc& json_record(std::type_identity<PathRule>);
const json::RecordDesc& json_record(std::type_identity<PathOwner>);

json::Result<FileRef> read_file_ref_from_str(std::string_view text);
json::Result<FileRef> read_file_ref_from_bytes(BytesView bytes);
json::Result<FileEntry> read_file_entry_from_bytes(BytesView bytes);
json::Result<FileChange> read_file_change_from_str(std::string_view text);
json::Result<Conflict> read_conflict_from_str(std::string_view text);
json::Result<LandedRef> read_landed_ref_from_str(std::string_view text);
json::Result<GitOrigin> read_git_origin_from_str(std::string_view text);
json::Result<ApiError> read_api_error_from_str(std::string_view text);
json::Result<EventInfo> read_event_info_from_str(std::string_view text);
json::Result<PathRule> read_path_rule(BytesView bytes);
json::Result<PathOwner> read_path_owner(BytesView bytes);

// The compact form of an event: the body of a webhook delivery and one line
// of `watch --json`. Keys in declared order, no whitespace, `detail` with
// the members of its objects in key order.
void write_event_compact(std::string& out, const EventInfo& event);
std::string event_compact(const EventInfo& event);

}  // namespace trov::records

namespace trov::json {
// FileEntry is read by hand (its FileRef members share its object).
template <>
struct Codec<records::FileEntry> {
  static Result<void> read(Reader& r, records::FileEntry& v);
  static void write(Writer& w, const records::FileEntry& v);
  static bool is_empty(const records::FileEntry&) { return false; }
};
}  // namespace trov::json
