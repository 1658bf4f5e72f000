/*
 * Creates a uniquely named file and ties its removal to a shared holder. create() hands its new
 * path to adopt(), so both ways in end with the same cleanup.
 */
#include "server/ops/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

namespace trov::project_ops {

// The error_code overload keeps a failed removal from throwing out of the destructor.
SharedTempFile::Holder::~Holder() {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::expected<SharedTempFile, std::error_code> SharedTempFile::create() {
  static constexpr char ALNUM[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(ec);
  std::random_device rd;
  // sizeof counts the closing NUL: 63 - 2 = 61, the index of the last of the 62 characters.
  std::uniform_int_distribution<size_t> pick(0, sizeof(ALNUM) - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += ALNUM[pick(rd)];
    auto path = dir / name;
    // O_EXCL fails on an existing name, so no other file is taken over. Such a clash draws a new
    // name, up to 100 times; other errors end the search.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    ::close(fd);
    return adopt(std::move(path));
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

SharedTempFile SharedTempFile::adopt(std::filesystem::path path) {
  auto h = std::make_shared<Holder>();
  h->path = std::move(path);
  return SharedTempFile(std::move(h));
}

}  // namespace trov::project_ops
