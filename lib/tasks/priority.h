#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace trov::tasks {

// A task priority from 0 (the most urgent) to 4 (the least). Accepts white
// space around it and any number of leading "P"/"p": "2", " P2 ", "pp02".
// The error is the message to show.
std::expected<uint8_t, std::string> parse_priority(std::string_view text);

}  // namespace trov::tasks
