#include "platform/exit_aside.h"

#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/discard.h"

namespace trov::platform {

namespace {

// Set by the helper once its copies of the descriptors are closed.
std::atomic<int> helper_ready{0};

// The files to remove once the process has ended. Never destroyed: the
// helper reads them after the process's own exit has run its destructors.
struct AfterExit {
  std::mutex m;
  std::vector<std::string> paths;
};
AfterExit& after_exit() {
  static AfterExit* a = new AfterExit;
  return *a;
}
const char* const* to_remove = nullptr;  // null-terminated, made before the helper starts

// Runs on a small stack of its own in the process's memory, with every
// signal blocked, and calls the kernel only: it shares the memory of the
// thread that started it, its thread-local storage included.
int helper(void* arg) {
  const auto starter = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
  if (syscall(SYS_close_range, 0U, ~0U, 0U) != 0)
    for (long fd = 0; fd < 4096; ++fd) syscall(SYS_close, fd);
  helper_ready.store(1, std::memory_order_release);
  syscall(SYS_futex, &helper_ready, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  // Once the process that started it has ended, it is another's child.
  timespec pause{0, 1000000};
  while (static_cast<pid_t>(syscall(SYS_getppid)) == starter) syscall(SYS_nanosleep, &pause, nullptr);
  for (const char* const* p = to_remove; p && *p; ++p) syscall(SYS_unlink, *p);
  syscall(SYS_exit, 0);
  return 0;
}

void remove_now(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) ::unlink(p.c_str());
}

}  // namespace

void remove_after_exit(std::string path) {
  if (!process_ends_with_command()) {
    ::unlink(path.c_str());
    return;
  }
  AfterExit& a = after_exit();
  std::lock_guard g(a.m);
  a.paths.push_back(std::move(path));
}

bool exit_aside() {
  AfterExit& a = after_exit();
  std::lock_guard g(a.m);
  constexpr size_t STACK = size_t{64} << 10;
  void* stack = ::mmap(nullptr, STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    remove_now(a.paths);
    return false;
  }
  // Never freed, like the paths it points into.
  auto** list = new const char*[a.paths.size() + 1];
  for (size_t i = 0; i < a.paths.size(); ++i) list[i] = a.paths[i].c_str();
  list[a.paths.size()] = nullptr;
  to_remove = list;
  sigset_t all, was;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &was);
  // Its own descriptors (a copy), its own signals; the memory shared.
  const pid_t pid = ::clone(helper, static_cast<char*>(stack) + STACK, CLONE_VM | SIGCHLD,
                            reinterpret_cast<void*>(static_cast<intptr_t>(::getpid())));
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
  if (pid < 0) {
    ::munmap(stack, STACK);
    remove_now(a.paths);
    return false;
  }
  // Until it holds none of the process's descriptors (a pipe that a
  // caller reads to its end, a lock), at most a moment.
  timespec most{0, 100 * 1000 * 1000};
  while (helper_ready.load(std::memory_order_acquire) == 0)
    if (syscall(SYS_futex, &helper_ready, FUTEX_WAIT_PRIVATE, 0, &most, nullptr, 0) != 0 && errno == ETIMEDOUT)
      break;
  return true;
}

}  // namespace trov::platform
