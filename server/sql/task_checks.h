#pragma once

// Whether the task page offers a viewer the Claim and Release actions. Pure
// checks over the fields of the task, the caller and the caller's access that
// they read; the task tracker and the pages fill these from their records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/roles.h"
#include "core/states.h"

namespace trov::tasks {

struct ClaimFacts {
  std::optional<int64_t> for_user_id;
  std::string for_persona;  // empty when the task names no persona
  std::optional<int64_t> claimed_user_id;
  int64_t author_id = 0;
  TaskVisibility visibility = TaskVisibility::Public;
};

struct AccessFacts {
  AbilitySet abilities = 0;
  bool is_member = false;
  int role_level = 0;  // 0 read, 1 write, 2 admin
};

// The depth of a task's subtree (the task itself is 1), stopping at 50. The
// task id is cast so that PostgreSQL knows its type inside the recursion.
inline constexpr const char* DEPTH_SQL =
    "WITH RECURSIVE sub(id, d) AS (\n"
    "  SELECT CAST(?1 AS BIGINT), 1\n"
    "  UNION ALL SELECT t.id, sub.d + 1 FROM tasks t JOIN sub ON t.parent_id = sub.id WHERE sub.d < 50\n"
    ") SELECT MAX(d) FROM sub";

// caller_user_id 0 is the anonymous caller.
bool may_claim(const ClaimFacts& task, int64_t caller_user_id, std::string_view caller_persona);
bool may_release(const ClaimFacts& task, const AccessFacts& access, int64_t user_id);

}  // namespace trov::tasks

namespace trov::pages {
// The names the web pages use for the same checks.
inline bool task_may_claim(const tasks::ClaimFacts& t, int64_t user_id, std::string_view persona) {
  return tasks::may_claim(t, user_id, persona);
}
inline bool task_may_release(const tasks::ClaimFacts& t, const tasks::AccessFacts& a, int64_t user_id) {
  return tasks::may_release(t, a, user_id);
}
}  // namespace trov::pages
