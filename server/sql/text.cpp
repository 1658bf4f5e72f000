/*
 * Finds white space by decoding UTF-8 in place, one character at a time. white_at tells how many
 * bytes a white-space character takes at a position, and both trimming and collapsing step by that
 * length; white_before reuses it to look backwards from an end. Trimming returns a view into the
 * caller's text, while collapsing builds a new string.
 */
#include "server/sql/text.h"

#include <cstdint>

namespace trov::sql {
namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The length of the white-space character at s[i], or 0 when there is none.
size_t white_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return is_white_space(c) ? 1 : 0;
  if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size()) {
    char32_t cp = (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return (b(i + 1) & 0xC0) == 0x80 && is_white_space(cp) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF && i + 2 < s.size()) {
    if ((b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    char32_t cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    return is_white_space(cp) ? 3 : 0;
  }
  return 0;
}

// The length of a white-space character that ends at s[end - 1], or 0.
size_t white_before(std::string_view s, size_t end) {
  // The longest of these characters takes three bytes, so starts one to three bytes back are
  // enough. For U+3000 the first two tries land on continuation bytes and give 0, and the third
  // matches.
  for (size_t len = 1; len <= 3 && len <= end; ++len)
    if (white_at(s, end - len) == len) return len;
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = white_at(s, b);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    size_t n = white_before(s, e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = white_at(s, i)) {
      // Leading white space leaves this false because out is still empty, and a trailing run stays
      // pending and is never written.
      pending_space = !out.empty();
      i += n;
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(s[i++]);
  }
  return out;
}

}  // namespace trov::sql
