#pragma once

// The server's update notice, kept for the process: the first usable
// `trov-update-hint` header any response carried.

#include <optional>
#include <string>
#include <string_view>

namespace trov::client {

// Keeps `value` unless a notice was kept before or it holds a character
// that is not visible ASCII or tab (then a later one may still be kept).
void offer_update_hint(std::string_view value);
// Whether a notice was kept already (no header needs looking at).
bool update_hint_taken();
// Takes the pending notice out (an empty one counts as none).
std::optional<std::string> take_update_hint();

}  // namespace trov::client
