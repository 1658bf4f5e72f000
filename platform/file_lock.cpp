/*
 * Ties a flock lock to the life of one owned descriptor: open() gives a handle that holds no lock
 * yet, try_lock() or lock() takes it, and close(), the destructor or a move assignment over the
 * handle gives it up.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace trov::platform {

FileLock::~FileLock() { close(); }

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Closing first drops a lock held through the old descriptor; the source is left at -1 so that
    // its destructor closes nothing.
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void FileLock::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SysResult<FileLock> FileLock::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  // On a disk that cannot be written an existing lock file still locks.
  if (fd < 0 && (errno == EROFS || errno == EACCES)) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_code(errno));
  return FileLock(fd);
}

SysResult<bool> FileLock::try_lock() {
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK || errno == EAGAIN) return false;
    return std::unexpected(errno_code(errno));
  }
}

SysResult<void> FileLock::lock() {
  for (;;) {
    if (::flock(fd_, LOCK_EX) == 0) return {};
    if (errno == EINTR) continue;
    return std::unexpected(errno_code(errno));
  }
}

}  // namespace trov::platform
