#pragma once

// States of changesets and tasks, task kinds and visibilities, and the task
// state filter of list queries. Stored text and JSON value are the same.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace trov {

enum class ChangesetState : uint8_t { Active = 0, Conflicted = 1, Landed = 2, Archived = 3 };

enum class TaskState : uint8_t {
  Draft = 0,
  Ready = 1,
  Claimed = 2,
  Completed = 3,
  Closed = 4,
  Invalid = 5,
};

enum class TaskKind : uint8_t { Task = 0, Bug = 1, Feature = 2, Chore = 3, Plan = 4 };

enum class TaskVisibility : uint8_t { Public = 0, Unlisted = 1, Private = 2 };

std::string_view changeset_state_text(ChangesetState s);
std::string_view task_state_text(TaskState s);
std::string_view task_kind_text(TaskKind k);
std::string_view visibility_text(TaskVisibility v);

// Draft, ready and claimed are open; completed, closed and invalid are done.
inline bool task_state_is_open(TaskState s) { return s < TaskState::Completed; }

// Exact match. Anything else: Invalid "unknown changeset state {}".
CoreResult<ChangesetState> parse_changeset_state(std::string_view text);

// Exact matches (no trimming, case-sensitive); anything else is absent.
std::optional<TaskState> parse_task_state(std::string_view text);
std::optional<TaskKind> parse_task_kind(std::string_view text);
std::optional<TaskVisibility> parse_visibility(std::string_view text);

// The states a task list query asks for: "" or "open", "done", "all", or a
// comma-separated list of states (duplicates kept, in the order given).
// Absent when any listed piece is not a state.
std::optional<std::vector<TaskState>> parse_task_state_filter(std::string_view text);

}  // namespace trov
