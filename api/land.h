#pragma once

// The client's records of landing and of where changesets fit: the result
// of a land, a completed task, how an in-flight changeset fits on top of a
// set of changesets, and where one changeset applies among the project's
// refs. Each has its JSON writer with the keys the API writes.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/against.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/uuid.h"

namespace trov::json {
struct RecordDesc;
}
#include "api/shared_records.h"

namespace trov::api {

// A task that a land completed.
struct TaskRef {
  uint64_t number = 0;
  std::string title;
  bool operator==(const TaskRef&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<TaskRef>);

// What one land made: the new mainline revision and what came with it.
struct LandResult {
  uint64_t seq = 0;
  Hash tree;
  std::vector<records::LandedRef> landed;
  uint64_t files_changed = 0;
  uint64_t rebased = 0;  // in-flight changesets re-anchored onto the new tip
  std::vector<Uuid> newly_conflicted;
  std::vector<TaskRef> tasks_completed;
  bool operator==(const LandResult&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<LandResult>);

// The body of a land request.
struct LandRequest {
  std::vector<Uuid> changesets;
  std::optional<std::string> topic;            // written as null when none
  std::vector<std::pair<Uuid, uint32_t>> versions;  // the versions named (id/N); left out when empty
  bool operator==(const LandRequest&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<LandRequest>);

// Where a changeset applies on one ref.
struct RefCheck {
  std::string ref;
  uint64_t seq = 0;
  bool clean = false;
  std::vector<Conflict> conflicts;
  bool operator==(const RefCheck&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<RefCheck>);

json::Value serialize_task_ref(const TaskRef& t);
json::Value serialize_land_result(const LandResult& r);
json::Value serialize_land_request(const LandRequest& r);
// {"fit": "in_set" | "clean" | "conflicts" (with "with") | "tip" (with "by")}
json::Value serialize_fit(const trov::Fit& f);
json::Value serialize_ref_check(const RefCheck& c);
json::Value serialize_conflict(const Conflict& c);

// Readers of the server's answers; a missing or mistyped field is an error
// naming it.
std::optional<LandResult> read_land_result(const json::Value& v, std::string* why = nullptr);
std::optional<RefCheck> read_ref_check(const json::Value& v, std::string* why = nullptr);

}  // namespace trov::api
