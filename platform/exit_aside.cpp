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

namespace trov::platform {

namespace {

// Set by the helper once its copies of the descriptors are closed.
std::atomic<int> helper_ready{0};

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
  syscall(SYS_exit, 0);
  return 0;
}

}  // namespace

bool exit_aside() {
  constexpr size_t STACK = size_t{64} << 10;
  void* stack = ::mmap(nullptr, STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return false;
  sigset_t all, was;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &was);
  // Its own descriptors (a copy), its own signals; the memory shared.
  const pid_t pid = ::clone(helper, static_cast<char*>(stack) + STACK, CLONE_VM | SIGCHLD,
                            reinterpret_cast<void*>(static_cast<intptr_t>(::getpid())));
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
  if (pid < 0) {
    ::munmap(stack, STACK);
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
