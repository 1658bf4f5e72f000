#pragma once

// The standard reason phrases of HTTP status codes, for status lines and for
// messages that name an answer ("502 Bad Gateway").

#include <string_view>

namespace trov::http_status {

// The phrase of a status code; empty for a code without one.
std::string_view reason_phrase(unsigned status);

}  // namespace trov::http_status
