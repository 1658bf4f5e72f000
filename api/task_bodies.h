#pragma once

// Request bodies of the task tracker: new tasks, changes, claims and links.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "api/enums.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/uuid.h"

namespace trov::json {
struct RecordDesc;
}

namespace trov::api {

// A new task. Read by POST /api/v1/projects/{project}/tasks.
struct NewTask {
  std::string title;
  std::string description;
  std::string writeup;
  std::optional<TaskKind> kind;
  std::optional<uint8_t> priority;
  std::optional<TaskVisibility> visibility;
  bool draft = false;
  std::optional<uint64_t> parent;
  std::optional<std::string> assignee;
  std::vector<std::string> tags;
  bool operator==(const NewTask&) const = default;
};

// Changes to one task. The record has no required field; each field that is
// given names one change. Read by PATCH
// /api/v1/projects/{project}/tasks/{number}.
struct TaskChange {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> writeup;
  std::optional<TaskKind> kind;
  std::optional<uint8_t> priority;
  std::optional<TaskVisibility> visibility;
  std::optional<TaskState> state;
  std::optional<std::string> note;
  std::optional<uint64_t> parent;
  bool no_parent = false;
  std::optional<std::string> assignee;
  std::optional<std::vector<std::string>> tags;
  std::vector<std::string> add_tags;
  std::vector<std::string> remove_tags;
  bool operator==(const TaskChange&) const = default;
};

// Claim a task for the caller; both fields are optional. Read by POST
// /api/v1/projects/{project}/tasks/claim.
struct ClaimTask {
  std::optional<TaskKind> kind;
  std::optional<uint64_t> parent;
  bool operator==(const ClaimTask&) const = default;
};

// Link the task named in the path to the changeset named in the path. Read by
// PUT /api/v1/projects/{project}/tasks/{number}/changesets/{changeset}.
struct LinkTask {
  bool completes = false;
  bool operator==(const LinkTask&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<NewTask>);
const json::RecordDesc& json_record(std::type_identity<TaskChange>);
const json::RecordDesc& json_record(std::type_identity<ClaimTask>);
const json::RecordDesc& json_record(std::type_identity<LinkTask>);

}  // namespace trov::api
