/*
 * Starts a program with its two outputs on pipes, drains both in one poll loop until each reaches
 * end of file, then waits for the exit status. Errors on the way end up in one error code, and the
 * child is still reaped before that is returned.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace trov::platform::process {

namespace {

std::error_code errno_now() { return std::error_code(errno, std::generic_category()); }

void close_both(int fds[2]) {
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

std::expected<Finished, RunError> run(const std::vector<std::string>& argv, size_t limit) {
  if (argv.empty()) return std::unexpected(RunError{false, std::make_error_code(std::errc::invalid_argument)});
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the program; the dup2 copies on 1 and 2 stay
  // open there.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(RunError{false, errno_now()});
  if (::pipe2(err, O_CLOEXEC) != 0) {
    RunError e{false, errno_now()};
    close_both(out);
    return std::unexpected(e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  // The pointers borrow from argv, which must stay unchanged until the spawn returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawnp returns its error instead of setting errno. The parent's write ends are closed by
  // now, as reading would otherwise never reach end of file.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(RunError{false, std::error_code(rc, std::generic_category())});
  }

  Finished done;
  std::error_code failed;
  // Both pipes are watched together, since a child blocked on a full error pipe would never finish
  // its output.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&done.out, &done.err};
  int open = 2;
  char buf[65536];
  while (open > 0 && !failed) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failed = errno_now();
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, so a hang-up without data is seen as end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = errno_now();
        break;
      }
      if (n == 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the finished stream drops out while the other goes
        // on.
        fds[i].fd = -1;
        --open;
        continue;
      }
      // Checked before appending: exactly limit bytes still pass, one more fails the run.
      if (sinks[i]->size() + static_cast<size_t>(n) > limit) {
        failed = std::make_error_code(std::errc::file_too_large);
        break;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  // A child left writing into closed pipes would die of SIGPIPE anyway;
  // killing it makes sure the wait below ends.
  if (failed) ::kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child after a failure too, so that no zombie is left.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    if (!failed) failed = errno_now();
    break;
  }
  if (failed) return std::unexpected(RunError{true, failed});
  done.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return done;
}

std::optional<std::string> capture(const std::vector<std::string>& argv) {
  auto r = run(argv);
  if (!r || r->exit_code != 0) return std::nullopt;
  return std::move(r->out);
}

}  // namespace trov::platform::process
