/*
 * Holds the two records that answer a reset and an unland. Both report the resulting tip and tree,
 * the log entries concerned, the moved refs and the reopened tasks. They reuse LogEntry from
 * api/mainline.h and TaskRef from api/land.h, so a change to either shows up in these answers too.
 */
#pragma once

// Answers of resetting and unlanding the mainline.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/land.h"
#include "api/mainline.h"
#include "api/shared_records.h"
#include "api/enums.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/uuid.h"

namespace trov::json {
// A forward declaration is enough, since the functions below only return a reference to it.
struct RecordDesc;
}

namespace trov::api {

using records::ApiError;
using records::EventInfo;
using records::GitOrigin;
using records::LandedRef;

// Answer of POST "/reset".
struct ResetResult {
  uint64_t target = 0;
  uint64_t tip = 0;
  std::optional<uint64_t> seq;
  Hash tree;
  std::vector<LogEntry> abandoned;
  std::vector<LandedRef> changesets;
  // A list of pairs keeps its order, and the defaulted comparison counts that order: the same refs
  // in another sequence compare unequal.
  std::vector<std::pair<std::string, uint64_t>> refs_moved;
  std::vector<std::string> tags;
  std::vector<TaskRef> tasks_reopened;
  uint64_t files_changed = 0;
  uint64_t in_flight = 0;
  std::vector<Uuid> newly_conflicted;
  bool operator==(const ResetResult&) const = default;
};

// Answer of POST "/unland".
struct UnlandResult {
  uint64_t tip = 0;
  std::optional<uint64_t> seq;
  Hash tree;
  std::vector<LogEntry> lands;
  // An empty optional differs from one holding 0, in comparisons as well.
  std::optional<uint64_t> reset_to;
  std::vector<LandedRef> changesets;
  std::vector<std::pair<std::string, uint64_t>> refs_moved;
  std::vector<TaskRef> tasks_reopened;
  uint64_t files_changed = 0;
  uint64_t in_flight = 0;
  std::vector<Uuid> newly_conflicted;
  bool operator==(const UnlandResult&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<ResetResult>);
const json::RecordDesc& json_record(std::type_identity<UnlandResult>);

}  // namespace trov::api
