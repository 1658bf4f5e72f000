#pragma once

// Large values a command is done with. In the trov process itself, which
// ends when its command does, they are left for the process's exit to take
// back: freeing a hundred thousand small blocks one by one, and handing
// their pages back, costs more than many commands' own work. Anywhere else
// (tests, a long-running server) they are freed at once.

#include <memory>
#include <utility>

namespace trov::platform {

// Said by the trov executable's main before its command runs, and taken
// back by a command that keeps running (the server).
void set_process_ends_with_command(bool ends = true);
bool process_ends_with_command();

// Kept reachable until the process exits (leak checkers see no leak).
void keep_until_exit(std::shared_ptr<void> value);

template <class T>
void discard(T&& value) {
  using V = std::remove_cvref_t<T>;
  if (process_ends_with_command()) {
    keep_until_exit(std::make_shared<V>(std::forward<T>(value)));
  } else {
    V gone(std::forward<T>(value));
  }
}

}  // namespace trov::platform
