#pragma once

// The `ref-prefix` arguments of a git protocol v2 `ls-refs` request, and
// the rule the answer selects refs by.

#include <string_view>
#include <vector>

namespace trov::git {

// The text after "ref-prefix " of each argument line that starts with it,
// in line order (a line that is exactly "ref-prefix " gives the empty
// prefix); other lines are not prefixes.
std::vector<std::string_view> ref_prefixes(const std::vector<std::string_view>& lines);

// Whether a full ref name (or "HEAD") is listed: always without prefixes,
// else when some prefix begins it, byte for byte.
bool ref_selected(std::string_view name, const std::vector<std::string_view>& prefixes);

}  // namespace trov::git
