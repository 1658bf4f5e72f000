#pragma once

// Repository paths: UTF-8 text with "/" between components, relative to the
// project root.
//
// Paths read from trees, changesets or requests are not trusted: a tree from
// outside can name an entry "..", ".trov" or "a/b". Code that touches a file
// system takes a CheckedPath, which only check_path makes, so a path cannot
// reach a file without passing the rule.

#include <compare>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace trov {

class CheckedPath;

namespace object {
// The validity rule: not empty, no backslash or NUL, and no component that is
// empty, ".", ".." or ".trov". Fails with CoreError::Invalid; on success gives
// the path as a CheckedPath.
CoreResult<CheckedPath> check_path(std::string_view path);
}  // namespace object

// A repository path that passed object::check_path; nothing else makes one.
class CheckedPath {
 public:
  const std::string& str() const { return path_; }
  operator std::string_view() const { return path_; }

  auto operator<=>(const CheckedPath&) const = default;
  bool operator==(const CheckedPath&) const = default;

 private:
  friend CoreResult<CheckedPath> object::check_path(std::string_view);
  explicit CheckedPath(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

namespace object {

// Strips leading "./" repeats, then every leading and trailing "/".
std::string normalize_path(std::string_view text);

// True when the list is empty, or the path equals a listed path or lies below
// one (a listed "a" selects "a" and "a/b", not "ab"). An empty listed path
// selects everything.
bool path_under(std::string_view path, std::span<const std::string> list);

// path_under, or a listed path lies below the path.
bool path_related(std::string_view path, std::span<const std::string> list);

}  // namespace object
}  // namespace trov
