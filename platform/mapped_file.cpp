/*
 * Opens a regular file, records its identity and maps its contents, with the object as sole owner
 * of the mapping. Moving hands the mapping over and leaves the source empty, so it is unmapped
 * once.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace trov::platform {

namespace {
std::unexpected<std::error_code> fail(int e) { return std::unexpected(errno_code(e)); }
}  // namespace

SysResult<MappedFile> MappedFile::open(const std::string& path, bool lazily) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the kind check then turns
  // it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno);
  const auto st = stat_fd(fd);
  std::error_code err;
  if (!st) err = st.error();
  else if (st->kind != EntryKind::File) err = errno_code(st->kind == EntryKind::Dir ? EISDIR : EINVAL);
  MappedFile out;
  if (!err) out.identity_ = FileIdentity::of(*st);
  // mmap refuses a length of zero, so an empty file succeeds with no mapping and empty bytes().
  if (!err && st->size > 0) {
    void* at = ::mmap(nullptr, static_cast<size_t>(st->size), PROT_READ, MAP_PRIVATE | (lazily ? 0 : MAP_POPULATE), fd, 0);
    if (at == MAP_FAILED) err = errno_code(errno);
    else {
      out.data_ = static_cast<const char*>(at);
      out.size_ = static_cast<size_t>(st->size);
    }
  }
  ::close(fd);
  // Closing the descriptor does not end the mapping.
  if (err) return std::unexpected(err);
  return out;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)), identity_(other.identity_) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // Takes the old mapping and unmaps it when this block ends.
    MappedFile gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    identity_ = other.identity_;
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<char*>(data_), size_);
}

}  // namespace trov::platform
