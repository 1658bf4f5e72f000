/*
 * Checks for terminals, writes messages to standard error and reads answers straight from the
 * input descriptor.
 */
#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace trov::platform::console {

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void write_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::string> read_line(bool* error) {
  if (error) *error = false;
  std::string line;
  while (true) {
    char c;
    // One byte at a time, so that nothing past the line break is taken from the input.
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = true;
      return std::nullopt;
    }
    // Input ending in "ab" without a line break still gives "ab"; the next call gives none.
    if (n == 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace trov::platform::console
