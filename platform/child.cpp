/*
 * Starts a program with pipes on its standard input and output and keeps the parent's end of each.
 * spawn sets the pid and both descriptors, write and read pass bytes through them, and finish
 * closes them and reaps the process. A moved-from object holds -1 in all three, so ending it does
 * nothing.
 */
#include "platform/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace trov::platform {

namespace {
std::error_code last() { return std::error_code(errno, std::generic_category()); }
}  // namespace

SysResult<Child> Child::spawn(const std::vector<std::string>& argv) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
  // input open and never see its end; the dup2 copies at 0 and 1 lose the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(last());
  if (::pipe2(out, O_CLOEXEC) != 0) {
    auto e = last();
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  int rc = posix_spawnp(&c.pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    c.pid_ = -1;
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  c.in_ = in[1];
  c.out_ = out[0];
  return c;
}

Child::Child(Child&& o) noexcept : pid_(o.pid_), in_(o.in_), out_(o.out_) {
  o.pid_ = -1;
  o.in_ = o.out_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    finish();
    pid_ = o.pid_;
    in_ = o.in_;
    out_ = o.out_;
    o.pid_ = -1;
    o.in_ = o.out_ = -1;
  }
  return *this;
}

Child::~Child() { finish(); }

SysResult<void> Child::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

SysResult<size_t> Child::read(char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(out_, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(last());
  }
}

// Closing the input first lets a child that reads to its end stop before the wait. The status is
// in waitpid's encoding (exit code 3 gives 768), or -1 when no child was waited for.
int Child::finish() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  in_ = out_ = -1;
  int status = -1;
  if (pid_ > 0) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  return status;
}

}  // namespace trov::platform
