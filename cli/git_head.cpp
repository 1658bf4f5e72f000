#include "cli/git_head.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace trov::cli {

namespace {

struct Run {
  bool ok = false;
  std::string out;
};

// Runs a program with its arguments (no shell), standard input and error
// closed to /dev/null, and collects its standard output.
Run run_capture(std::vector<std::string> argv) {
  Run r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return r;
  }
  char buf[4096];
  while (true) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) r.out.append(buf, static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

}  // namespace

std::optional<GitHead> git_head_commit(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir / ".git", ec)) return std::nullopt;
  std::string d = dir.string();
  if (!run_capture({"git", "-C", d, "rev-parse", "--verify", "--quiet", "HEAD"}).ok) return std::nullopt;
  GitHead head;
  Run count = run_capture({"git", "-C", d, "rev-list", "--count", "--first-parent", "HEAD"});
  if (count.ok) {
    std::string t = trim(count.out);
    uint64_t n = 0;
    bool digits = !t.empty();
    for (char c : t) {
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
        digits = false;
        break;
      }
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    head.commits = digits ? n : 0;
  }
  Run branch = run_capture({"git", "-C", d, "symbolic-ref", "--short", "HEAD"});
  head.branch = branch.ok ? trim(branch.out) : "HEAD";
  if (head.branch.empty()) head.branch = "HEAD";
  return head;
}

}  // namespace trov::cli
