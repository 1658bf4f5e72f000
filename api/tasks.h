/*
 * Declares the plain value types that hold a task and the records linked to it, and the functions
 * that give each type its JSON table. TaskInfo is the full form and owns its subtasks, changesets,
 * notes and tags by value, so copying one copies them all. ChangesetTask is the short form seen
 * from a changeset.
 */
#pragma once

// Task records: a task with its subtasks, changesets and notes, and the
// short forms other records carry.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/land.h"
#include "api/enums.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/uuid.h"

namespace trov::json {
// A forward declaration is enough, as this header names the type only in reference return types.
struct RecordDesc;
}

namespace trov::api {

// A subtask in short.
struct SubtaskInfo {
  uint64_t number = 0;
  std::string title;
  // The empty braces value-initialise the member, so a record made without values never holds an
  // indeterminate one for operator== to read.
  TaskKind kind{};
  TaskState state{};
  // Holds 0 to 255. Streams treat uint8_t as a character on the usual platforms, so convert it
  // before printing.
  uint8_t priority = 0;
  std::optional<std::string> claimed_by;
  std::optional<std::string> assignee;
  std::vector<std::string> tags;
  uint64_t subtasks_total = 0;
  uint64_t subtasks_done = 0;
  // Compares member by member, lists included, so the same tags in another order make two records
  // unequal.
  bool operator==(const SubtaskInfo&) const = default;
};

// A changeset linked to a task.
struct TaskChangeset {
  Uuid id;
  std::string title;
  ChangesetState state{};
  bool completes = false;
  // Unset is a state of its own, distinct from sequence 0.
  std::optional<uint64_t> landed_seq;
  bool operator==(const TaskChangeset&) const = default;
};

struct TaskNote {
  std::string author;
  std::string body;
  // Kept as text, so two spellings of the same moment compare unequal.
  std::string created_at;
  bool operator==(const TaskNote&) const = default;
};

struct TaskInfo {
  uint64_t number = 0;
  TaskKind kind{};
  std::string title;
  std::string description;
  std::string writeup;
  TaskState state{};
  uint8_t priority = 0;
  TaskVisibility visibility{};
  std::string author;
  std::optional<std::string> claimed_by;
  // Separate from claimed_by: the type does not tie the two, so code that sets or clears one must
  // see to the other.
  std::optional<std::string> claimed_at;
  std::optional<std::string> assignee;
  std::optional<TaskRef> parent;
  std::vector<SubtaskInfo> subtasks;
  uint64_t subtasks_total = 0;
  uint64_t subtasks_done = 0;
  std::optional<uint64_t> completed_seq;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> closed_at;
  std::vector<TaskChangeset> changesets;
  std::vector<TaskNote> notes;
  std::vector<std::string> tags;
  bool operator==(const TaskInfo&) const = default;
};

// A task linked to a changeset.
struct ChangesetTask {
  uint64_t number = 0;
  std::string title;
  TaskKind kind{};
  TaskState state{};
  uint8_t priority = 0;
  TaskVisibility visibility{};
  bool completes = false;
  bool operator==(const ChangesetTask&) const = default;
};

// One per tag in use, in alphabetical order of `tag`.
struct TaskTag {
  std::string tag;
  uint64_t open = 0;
  uint64_t total = 0;
  bool operator==(const TaskTag&) const = default;
};

// A new record type needs an overload declared here and its table in the source file; a
// declaration without a table fails at link time once it is used.
const json::RecordDesc& json_record(std::type_identity<SubtaskInfo>);
const json::RecordDesc& json_record(std::type_identity<TaskChangeset>);
const json::RecordDesc& json_record(std::type_identity<TaskNote>);
const json::RecordDesc& json_record(std::type_identity<TaskInfo>);
const json::RecordDesc& json_record(std::type_identity<ChangesetTask>);
const json::RecordDesc& json_record(std::type_identity<TaskTag>);

}  // namespace trov::api
