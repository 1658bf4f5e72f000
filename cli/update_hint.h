#pragma once

// The server's update notice: the HTTP client keeps the first
// `trov-update-hint` header of the process, and the entry prints it once at
// the end of the command.

#include <optional>
#include <string>
#include <string_view>

#include "cli/parser/parser.h"

namespace trov::cli::update_hint {

// Keeps `value` unless a notice was kept before or it holds a character
// that is not visible ASCII or tab.
void offer(std::string_view value);
// Takes the pending notice out (an empty one counts as none).
std::optional<std::string> take();
// What print writes for a notice.
std::string render(const parser::Env& env, const std::optional<std::string>& notice);
// Writes the pending notice to standard error unless TROV_NO_UPDATE_HINT
// is set to a non-empty text.
void print(const parser::Env& env);

}  // namespace trov::cli::update_hint
