#pragma once

// Pieces of statement lists whose length is known only at run time:
// numbered placeholders ("?3") and quoted vocabulary literals ("'active'").
// Callers join the pieces with ", " (join_list). The vocabulary holds no
// quote character, so nothing needs escaping.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/roles.h"
#include "core/states.h"
#include "core/uuid.h"

namespace trov::sql {

// "?first" ... "?last", both included; empty when last < first.
std::vector<std::string> placeholders_inclusive(uint64_t first, uint64_t last);
// "?first" ... up to, not including, "?end".
std::vector<std::string> placeholders(uint64_t first, uint64_t end);

std::vector<std::string> quoted_ids(std::span<const Uuid> ids);
std::vector<std::string> quoted_changeset_states(std::span<const ChangesetState> states);
std::vector<std::string> quoted_task_states(std::span<const TaskState> states);
std::vector<std::string> number_texts(std::span<const int64_t> ids);
std::vector<std::string> ability_names(std::span<const Ability> abilities);
// "@5" for each revision, ascending.
std::vector<std::string> revision_texts(const std::set<uint64_t>& seqs);

// The pieces joined by ", ".
std::string join_list(const std::vector<std::string>& pieces);

}  // namespace trov::sql
