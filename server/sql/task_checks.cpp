/*
 * Decides by early returns: claiming compares the caller with the user and persona the task is
 * addressed to, while releasing first rules callers out, then accepts the claimant, the author or
 * a holder of ManageTasks.
 */
#include "server/sql/task_checks.h"

namespace trov::tasks {

bool may_claim(const ClaimFacts& task, int64_t caller_user_id, std::string_view caller_persona) {
  if (!task.for_user_id) return true;
  if (caller_user_id == 0 || caller_user_id != *task.for_user_id) return false;
  if (task.for_persona.empty()) return true;
  if (caller_persona == task.for_persona) return true;
  // Only the addressed user gets here, and as "human" that user passes for whatever persona is
  // named.
  return caller_persona == "human";
}

bool may_release(const ClaimFacts& task, const AccessFacts& access, int64_t user_id) {
  if (user_id == 0) return false;
  if (!(access.abilities & ability_bit(Ability::Tasks))) return false;
  if (!access.is_member && access.role_level != 2) return false;
  // Past this line a private task has only its author left.
  if (task.visibility == TaskVisibility::Private && user_id != task.author_id) return false;
  if (task.claimed_user_id && *task.claimed_user_id == user_id) return true;
  if (user_id == task.author_id) return true;
  return (access.abilities & ability_bit(Ability::ManageTasks)) != 0;
}

}  // namespace trov::tasks
