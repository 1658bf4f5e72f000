#pragma once

// Worktree-relative paths on their way to the file system. A path from a
// tree, a changeset or a server is checked before it is used: it must pass
// the repository path rule and must not name ".git" at any depth. Files are
// then reached component by component from the root without passing
// through a symbolic link, so no path can lead outside the worktree.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/path.h"
#include "lib/error.h"
#include "platform/fs.h"

namespace trov::worktree {

// The path's components after the checks; the user error names the path.
client::Result<std::vector<std::string_view>> checked_components(std::string_view path);

// The directory holding the path's last component, and that component.
struct ParentDir {
  platform::Dir dir;
  std::string_view name;
};
// Opens the root, then each parent component without following links
// (creating them with `create`). The system error is returned as it came.
platform::SysResult<ParentDir> open_parent(const std::filesystem::path& root,
                                           const std::vector<std::string_view>& components, bool create);

// True for the errors that mean "nothing of a file stands at the path":
// absent, a parent that is a file, or a parent that is a link.
bool is_absent(const std::error_code& code);

}  // namespace trov::worktree
