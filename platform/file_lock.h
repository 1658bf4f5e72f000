#pragma once

// An exclusive whole-file lock (flock), held while the handle stays open.
// flock locks belong to the open file description, so closing another
// descriptor of the same file does not drop them (fcntl locks would).

#include <string>

#include "platform/sys_result.h"

namespace trov::platform {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens the file for writing, creating it when missing, never truncating.
  static SysResult<FileLock> open(const std::string& path);
  // True when taken; false when another holder has it.
  SysResult<bool> try_lock();
  // Waits for the lock without a time limit.
  SysResult<void> lock();
  // Closes the handle, which releases the lock.
  void close();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace trov::platform
