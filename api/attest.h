#pragma once

// Checks of mainline revisions and registered signing keys.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/changeset.h"
#include "api/enums.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/uuid.h"

namespace trov::json {
struct RecordDesc;
}

namespace trov::api {

// The checks of one revision.
struct RevisionChecks {
  uint64_t seq = 0;
  Hash tree;
  std::vector<RevisionAttestation> attestations;
  std::vector<std::string> moved;
  bool operator==(const RevisionChecks&) const = default;
};

// A registered SSH signing key.
struct KeyInfo {
  int64_t id = 0;
  std::string fingerprint;
  std::string algorithm;
  std::string label;
  std::optional<std::string> persona;
  std::string created_at;
  bool operator==(const KeyInfo&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<RevisionChecks>);
const json::RecordDesc& json_record(std::type_identity<KeyInfo>);

}  // namespace trov::api
