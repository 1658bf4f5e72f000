#pragma once

// What `git` says of a repository's HEAD: its branch and the number of
// commits on its first-parent line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace trov::cli {

struct GitHead {
  std::string branch;  // "HEAD" on a detached HEAD
  uint64_t commits = 0;
};

// None when `<dir>/.git` does not exist or HEAD does not resolve.
std::optional<GitHead> git_head_commit(const std::filesystem::path& dir);

}  // namespace trov::cli
