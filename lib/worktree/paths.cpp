/*
 * Splits a worktree path into checked components, then opens the directory that holds the last
 * one, so callers act on a bare name inside an open directory.
 */
#include "lib/worktree/paths.h"

#include <fmt/format.h>

#include <span>

#include "core/quote.h"

namespace trov::worktree {

// The parts are views into the caller's path, which must outlive them. "a/b" gives "a", then "b"
// from start = 2.
client::Result<std::vector<std::string_view>> checked_components(std::string_view path) {
  if (auto c = object::check_path(path); !c) {
    return std::unexpected(client::Error(std::move(c).error()));
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == ".git") {
      return std::unexpected(client::Error(CoreError::invalid(fmt::format("invalid path {}: names .git", quoted(path)))));
    }
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Needs at least one component, or size() - 1 wraps around; a lone "f" descends through nothing
// and stays at the root.
platform::SysResult<ParentDir> open_parent(const std::filesystem::path& root,
                                           const std::vector<std::string_view>& components, bool create) {
  auto top = platform::Dir::open(root.string());
  if (!top) return std::unexpected(top.error());
  std::span<const std::string_view> dirs(components.data(), components.size() - 1);
  auto dir = top->descend(dirs, create);
  if (!dir) return std::unexpected(dir.error());
  return ParentDir{std::move(*dir), components.back()};
}

// Other errors, such as permission denied, give false, so an unreadable file is not taken for a
// missing one.
bool is_absent(const std::error_code& code) {
  return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory ||
         code == std::errc::too_many_symbolic_link_levels;
}

}  // namespace trov::worktree
