#include "lib/tasks/priority.h"

#include <fmt/format.h>

namespace trov::tasks {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The length of the UTF-8 sequence that starts at `s[i]`, and its code
// point; a malformed byte counts as one non-space unit.
size_t decode_at(std::string_view s, size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    out = 0xFFFD;
    return 1;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  out = c;
  return len;
}

std::string_view trim(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    char32_t c;
    size_t n = decode_at(s, 0, c);
    if (!is_white_space(c)) break;
    s.remove_prefix(n);
  }
  // Trailing: step back to the start of the last sequence.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    size_t n = decode_at(s, start, c);
    if (start + n != s.size() || !is_white_space(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

std::expected<uint8_t, std::string> parse_priority(std::string_view text) {
  auto not_priority = [&] { return std::unexpected(fmt::format("{} is not a priority (0-4 or P0-P4)", text)); };
  std::string_view rest = trim(text);
  while (!rest.empty() && (rest.front() == 'P' || rest.front() == 'p')) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return not_priority();
  unsigned value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return not_priority();
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return not_priority();
  }
  if (value > 4) return std::unexpected(fmt::format("priority {} is out of range: 0 is the most urgent, 4 the least", value));
  return static_cast<uint8_t>(value);
}

}  // namespace trov::tasks
