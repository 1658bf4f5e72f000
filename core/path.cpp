/*
 * Checks, trims and matches slash-separated repository paths. Trimming promises nothing about
 * validity: "a/../b" passes through normalize_path unchanged, so its result still needs check_path
 * before it can become a CheckedPath.
 */
#include "core/path.h"

#include "core/names.h"
#include "core/quote.h"

namespace trov::object {

CoreResult<CheckedPath> check_path(std::string_view path) {
  if (path.empty()) return std::unexpected(CoreError::invalid("empty path"));
  // The explicit length 2 keeps the NUL in the search set; a view made from the bare literal would
  // end before it.
  if (path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos)
    return std::unexpected(CoreError::invalid("path " + quoted(path) + " contains a backslash or NUL"));
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    // After a trailing slash, start equals the path's length, where substr gives an empty view
    // instead of throwing, so "a/" is refused as having an empty component.
    std::string_view comp = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (comp.empty() || comp == "." || comp == "..")
      return std::unexpected(CoreError::invalid("path " + quoted(path) + " has an invalid component"));
    if (comp == ".trov") return std::unexpected(CoreError::invalid("path " + quoted(path) + " is inside .trov"));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return CheckedPath(std::string(path));
}


std::string normalize_path(std::string_view text) {
  while (text.starts_with("./")) text.remove_prefix(2);
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

bool path_under(std::string_view path, std::span<const std::string> list) {
  if (list.empty()) return true;
  for (const auto& l : list)
    if (l.empty() || path_is_within(path, l)) return true;
  return false;
}

// The reverse test admits parents: with "a/b" listed, "a" is related but not under.
bool path_related(std::string_view path, std::span<const std::string> list) {
  if (list.empty()) return true;
  for (const auto& l : list)
    if (l.empty() || path_is_within(path, l) || path_is_within(l, path)) return true;
  return false;
}

}  // namespace trov::object
