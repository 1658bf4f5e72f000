/*
 * Picks the ref prefixes out of request argument lines and tests ref names against them; the
 * prefixes are views into the lines, whose text must outlive them.
 */
#include "server/git/ref_prefix.h"

namespace trov::git {

std::vector<std::string_view> ref_prefixes(const std::vector<std::string_view>& lines) {
  constexpr std::string_view kArg = "ref-prefix ";
  std::vector<std::string_view> out;
  for (std::string_view line : lines)
    if (line.starts_with(kArg)) out.push_back(line.substr(kArg.size()));
  return out;
}

bool ref_selected(std::string_view name, const std::vector<std::string_view>& prefixes) {
  if (prefixes.empty()) return true;
  for (std::string_view p : prefixes)
    if (name.starts_with(p)) return true;
  return false;
}

}  // namespace trov::git
