#pragma once

// Runs the real `trov` executable as a child process for the tests.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/local/checkpoint.h"
#include "platform/fs.h"
#include "tests/temp_dir.h"

namespace trov::test {

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// What a child is started with: its arguments (the program first) and its
// environment, kept as strings, and the null-terminated arrays over them
// that posix_spawn takes.
struct ChildArgs {
  std::vector<std::string> args;
  std::vector<std::string> envs;
  std::vector<char*> argv;
  std::vector<char*> envp;

  // A clean environment: only what the test gives, with PATH and HOME set
  // when it gives none.
  ChildArgs(const std::string& exe, const std::vector<std::string>& rest, std::map<std::string, std::string> env,
            const std::string& path = "/usr/local/bin:/usr/bin:/bin") {
    env.try_emplace("PATH", path);
    env.try_emplace("HOME", "/nonexistent-home");
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    args.push_back(exe);
    args.insert(args.end(), rest.begin(), rest.end());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  ChildArgs(const ChildArgs&) = delete;
  ChildArgs& operator=(const ChildArgs&) = delete;
};

inline Ran run_trov(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                    std::map<std::string, std::string> env = {}, const std::string& exe = TROV_TEST_BIN) {
  ChildArgs child(exe, args, std::move(env));

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, child.argv.data(), child.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  Ran r;
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return r;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[8192];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Waits, five seconds at most, for the copies of trov that commands leave
// to copy a store's log into its file (they outlive their command, and
// remove the log as they end): a test that copies or replaces the store's
// files must not do so under one.
inline void wait_for_store_copies(const std::filesystem::path& db) {
  std::string wanted = std::string(local::CHECKPOINT_COMMAND) + '\0' + db.string() + '\0';
  auto running = [&] {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      // (A process that ends meanwhile reads as nothing.)
      const std::string line = platform::read_file((it->path() / "cmdline").string()).value_or("");
      const size_t first = line.find('\0');
      if (first != std::string::npos && line.compare(first + 1, std::string::npos, wanted) == 0) return true;
    }
    return false;
  };
  for (int i = 0; i < 500 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace trov::test
