#pragma once

// A temporary file shared between an operation and its handler: every
// holder keeps the file, and the last one to let go deletes it (a failure to
// delete is ignored).

#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

namespace trov::project_ops {

class SharedTempFile {
 public:
  // A new, empty file in the system's temporary directory, named ".tmp" and
  // six random letters and digits.
  static std::expected<SharedTempFile, std::error_code> create();
  // Takes over a file that exists already (an upload the handler wrote).
  static SharedTempFile adopt(std::filesystem::path path);

  const std::filesystem::path& path() const { return holder_->path; }

 private:
  struct Holder {
    std::filesystem::path path;
    ~Holder();
  };
  explicit SharedTempFile(std::shared_ptr<Holder> h) : holder_(std::move(h)) {}
  std::shared_ptr<Holder> holder_;
};

}  // namespace trov::project_ops
