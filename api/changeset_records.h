#pragma once

// Changeset answers the client reads: submit results, readiness, interdiffs
// and the detail of a diverged submit.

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

// Answer of PUT "/changesets/{id}".
struct SubmitResult {
  ChangesetInfo changeset;
  std::vector<Hash> missing;
  bool operator==(const SubmitResult&) const = default;
};

// Answer of GET "/changesets/{id}/interdiff": what changed between two
// versions.
struct Interdiff {
  Uuid id;
  uint32_t from = 0;
  uint32_t to = 0;
  uint64_t from_base = 0;
  uint64_t to_base = 0;
  std::vector<FileChange> changes;
  bool operator==(const Interdiff&) const = default;
};

// The `detail` of the `diverged` error.
struct DivergedInfo {
  uint32_t server_version = 0;
  std::optional<uint32_t> your_parent;
  bool operator==(const DivergedInfo&) const = default;
};

// Answer of GET "/changesets/{id}/ready" and POST "/changesets/{id}/queue".
struct ReadyInfo {
  Uuid id;
  uint32_t version = 0;
  bool ready = false;
  std::vector<std::string> missing;
  bool queued = false;
  bool draft = false;
  bool operator==(const ReadyInfo&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<SubmitResult>);
const json::RecordDesc& json_record(std::type_identity<Interdiff>);
const json::RecordDesc& json_record(std::type_identity<DivergedInfo>);
const json::RecordDesc& json_record(std::type_identity<ReadyInfo>);

}  // namespace trov::api
