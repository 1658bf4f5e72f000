#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace trov::revision {

// A mainline revision number: an optional "@", an optional "+", then
// decimal digits fitting 64 bits ("@12", "12", "@+12", "@007"). The error is
// the message to show: "\"x\" is not a mainline revision (write @12 or 12)".
std::expected<uint64_t, std::string> parse_seq(std::string_view text);

}  // namespace trov::revision
