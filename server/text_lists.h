#pragma once

// Short lists written as one text: typed into forms and queries, stored as
// comma lists, or read from a peer's advertisement. Three rules; none fails.

#include <string>
#include <string_view>
#include <vector>

namespace trov::text {

// Cut at every "," and every " ", trim Unicode white space from both ends
// of each piece, keep the non-empty ones: "x , y" gives x and y.
std::vector<std::string> split_word_list(std::string_view text);

// Cut at every ","; drop pieces that are empty or white space only, keep the
// others untrimmed: "ready, claimed" gives "ready" and " claimed".
std::vector<std::string> split_comma_list(std::string_view text);

// Cut at every `sep` and keep the non-empty pieces as they stand (views
// into `text`).
std::vector<std::string_view> split_nonempty(std::string_view text, char sep);

}  // namespace trov::text
