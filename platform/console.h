#pragma once

// The console as the commands that ask questions see it: whether standard
// input and standard error are terminals, a line written to standard error,
// a line read from standard input.

#include <optional>
#include <string>
#include <string_view>

namespace trov::platform::console {

bool stdin_is_terminal();
bool stderr_is_terminal();

// Written and flushed at once.
void write_err(std::string_view text);

// One line without its line break; none at the end of input or on a read
// error (`error` set for the latter).
std::optional<std::string> read_line(bool* error = nullptr);

}  // namespace trov::platform::console
