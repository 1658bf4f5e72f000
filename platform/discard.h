#pragma once

// Large values a command is done with. In the trov process itself, which
// ends when its command does, they are left for the process's exit to take
// back: freeing a hundred thousand small blocks one by one, and handing
// their pages back, costs more than many commands' own work. Anywhere else
// (tests, a long-running server) they are freed at once.

#include <functional>
#include <memory>
#include <utility>

namespace trov::platform {

// Said by the trov executable's main before its command runs (before it
// starts any thread: the allocator's heaps then grow in large steps), and
// taken back by a command that keeps running (the server).
void set_process_ends_with_command(bool ends = true);
bool process_ends_with_command();

// Kept reachable until the process exits (leak checkers see no leak).
void keep_until_exit(std::shared_ptr<void> value);

// Work a command leaves behind that must be done before the process ends
// (closing a store, which may copy its log into its file): in the trov
// process it runs on a thread of its own while the command's output is
// printed, and main waits for it before it returns; anywhere else it runs
// at once.
void leave_to_exit(std::function<void()> work);
// Waits for the work left so far (the trov executable's main, as it ends).
void finish_left_work();
// The same for main just before it returns, whose process's memory is then
// given back by a helper after it has ended (exit_aside in
// platform/exit_aside.h): what was given up to drop before the exit is not
// freed here. Where the helper cannot be started, it is finish_left_work.
void finish_left_work_and_exit_aside();

// Values of a few large blocks (a long text, a mapped file), given up in
// the middle of a command, where freeing them would wait on other threads'
// page faults: in the trov process they are freed by finish_left_work while
// the work left runs, or given back with the process's memory by the helper
// of finish_left_work_and_exit_aside; anywhere else at once.
void drop_before_exit(std::shared_ptr<void> value);

// The value kept by `keep` in the trov process, else freed at once.
template <class T>
void give_up(T&& value, void (*keep)(std::shared_ptr<void>)) {
  using V = std::remove_cvref_t<T>;
  if (process_ends_with_command()) {
    keep(std::make_shared<V>(std::forward<T>(value)));
  } else {
    V gone(std::forward<T>(value));
  }
}

template <class T>
void drop_soon(T&& value) {
  give_up(std::forward<T>(value), drop_before_exit);
}

template <class T>
void discard(T&& value) {
  give_up(std::forward<T>(value), keep_until_exit);
}

}  // namespace trov::platform
