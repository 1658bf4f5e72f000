#pragma once

// A whole file's bytes mapped read-only, in place of a copy read into
// memory: for the large caches of a worktree, read on every status while
// other threads walk the tree (a copy would first fault in as many fresh
// pages, and those faults queue behind the walk's). Only for files that are
// replaced by a rename and never written in place: the mapping keeps the
// file it was made of, whatever is renamed over it meanwhile.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "platform/sys_result.h"

namespace trov::platform {

class MappedFile {
 public:
  // Its pages are mapped at once, unless `lazily`: then as they are first
  // read, which holds up no other thread (mapping them all at once holds up
  // every thread that maps memory meanwhile, one being started, say).
  static SysResult<MappedFile> open(const std::string& path, bool lazily = false);
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {data_, size_}; }
  // Of the file as it was mapped.
  const FileIdentity& identity() const { return identity_; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
  FileIdentity identity_;
};

}  // namespace trov::platform
