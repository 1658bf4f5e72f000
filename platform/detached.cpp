#include "platform/detached.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

extern char** environ;

namespace trov::platform {

namespace {

// The copies started, each with the end of its input pipe that this
// process holds: closed once the copy has ended (it ends by itself a while
// after it started, in a process that keeps running).
struct Started {
  std::mutex m;
  std::vector<std::pair<pid_t, int>> copies;
};

// Never destroyed: the ends held here close as the process exits.
Started& started() {
  static Started* s = new Started;
  return *s;
}

}  // namespace

bool start_detached(const std::vector<std::string>& args) {
  Started& s = started();
  std::lock_guard g(s.m);
  std::erase_if(s.copies, [](const std::pair<pid_t, int>& c) {
    if (::waitpid(c.first, nullptr, WNOHANG) != c.first) return false;
    ::close(c.second);
    return true;
  });
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // A session of its own, with the signals a command may have set aside
  // back to their defaults.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> argv{"trov"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> ptrs;
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, &attr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return false;
  }
  // The write end stays open, unused, until this process or the copy ends.
  s.copies.emplace_back(pid, fds[1]);
  return true;
}

bool wait_for_starter(int ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(ms);
  char buf[64];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return false;
    pollfd p{0, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const ssize_t r = ::read(0, buf, sizeof buf);
    if (r == 0) return true;
    if (r < 0 && errno != EINTR && errno != EAGAIN) return true;  // no starter to wait for
  }
}

}  // namespace trov::platform
