#pragma once

#include <string>
#include <string_view>

namespace trov {

// The quoted form of a user-given text inside a message: between double
// quotes, with backslash escapes for '"', '\\', tab, CR, LF, NUL and other
// non-printable characters (as \u{hex}). Non-ASCII text stays as it is.
std::string quoted(std::string_view text);

// The same escaping for one character between single quotes (the single
// quote rather than the double quote gets the backslash).
std::string quoted_char(char32_t c);

}  // namespace trov
