#pragma once

// Unicode white space (the White_Space property) in UTF-8 texts: the trimming
// that integer parsing uses and the collapsing that trace texts use.

#include <string>
#include <string_view>

namespace trov::sql {

// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view s);
// The pieces between runs of White_Space, joined by one space each.
std::string collapse_white_space(std::string_view s);

}  // namespace trov::sql
