#pragma once

// Two small filters: the request samples of the last minute, and the open
// task states a listing falls back to when it names none.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/states.h"

namespace trov::hosting {

// The samples of a ring buffer (the oldest at `head`, `count` of them,
// wrapping at the end) whose `time` is after `now` - 60, oldest first: one
// exactly 60 seconds old is left out.
template <class Sample>
std::vector<Sample> last_minute_samples(std::span<const Sample> ring, size_t head, size_t count, int64_t now) {
  std::vector<Sample> out;
  if (ring.empty()) return out;
  for (size_t i = 0; i < count && i < ring.size(); ++i) {
    const Sample& s = ring[(head + i) % ring.size()];
    if (s.time > now - 60) out.push_back(s);
  }
  return out;
}

}  // namespace trov::hosting

namespace trov::tasks {

// The states of the list that are draft, ready or claimed, in list order.
std::vector<TaskState> open_states(std::span<const TaskState> states);

}  // namespace trov::tasks
