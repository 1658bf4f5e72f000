/*
 * Keeps the states ordered before Completed, so it depends on the enum's declaration order.
 */
#include "server/ops/recent_filters.h"

namespace trov::tasks {

std::vector<TaskState> open_states(std::span<const TaskState> states) {
  std::vector<TaskState> out;
  for (TaskState s : states)
    if (s < TaskState::Completed) out.push_back(s);
  return out;
}

}  // namespace trov::tasks
