#pragma once

// Mainline, ref and object-list records: the tip, the log, blame, refs and
// the object lists exchanged when objects move.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/shared_records.h"
#include "api/enums.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/uuid.h"

namespace trov::json {
struct RecordDesc;
}

namespace trov::api {

using records::ApiError;
using records::EventInfo;
using records::GitOrigin;
using records::LandedRef;

// Answer of GET "/tip".
struct Tip {
  uint64_t seq = 0;
  Hash tree;
  std::string created_at;
  bool operator==(const Tip&) const = default;
};

// One mainline revision.
struct LogEntry {
  uint64_t seq = 0;
  Hash tree;
  std::string created_at;
  std::optional<std::string> user;
  std::optional<std::string> persona;
  std::vector<LandedRef> changesets;
  uint64_t files_changed = 0;
  std::optional<GitOrigin> git;
  std::optional<uint64_t> abandoned_by;
  std::optional<uint64_t> reset_to;
  std::optional<uint64_t> unlanded_by;
  std::vector<uint64_t> unlands;
  bool operator==(const LogEntry&) const = default;
};

// One line of a file at a revision.
struct BlameLine {
  uint64_t line = 0;
  uint64_t seq = 0;
  std::optional<std::string> user;
  std::optional<std::string> changeset;
  std::optional<Uuid> changeset_id;
  std::string text;
  bool operator==(const BlameLine&) const = default;
};

// One ref or tag.
struct RefInfo {
  std::string name;
  std::string kind;
  uint64_t seq = 0;
  Hash tree;
  std::string user;
  std::string created_at;
  std::optional<std::string> signature;
  std::optional<std::string> signed_by;
  std::optional<Hash> signed_tree;
  bool operator==(const RefInfo&) const = default;
};

// Answer of POST "/encoding/map".
struct EncodingMap {
  std::vector<std::pair<Hash, Hash>> map;
  bool operator==(const EncodingMap&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<Tip>);
const json::RecordDesc& json_record(std::type_identity<LogEntry>);
const json::RecordDesc& json_record(std::type_identity<BlameLine>);
const json::RecordDesc& json_record(std::type_identity<RefInfo>);
const json::RecordDesc& json_record(std::type_identity<EncodingMap>);

}  // namespace trov::api
