#pragma once

// The scan shared by the JSON writer and reader: how far a run of string
// bytes goes before the first byte that is special inside a JSON string
// (the quote, the backslash, or a control byte below 0x20), eight bytes at a
// time. Both sides treat exactly these bytes apart: the writer escapes them,
// the reader stops on them.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace trov::json::scan {

// Whether the byte ends a plain run.
constexpr bool special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The length of the run of plain bytes at p[0..n). The top bit of `high` is
// set when the run holds a byte of 0x80 or above (other bits may be set too).
inline size_t plain_run(const char* p, size_t n, unsigned char& high) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t tops = 0x8080808080808080ULL;
    uint64_t seen_high = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // Per lane: x - 0x20 and (x ^ c) - 1 set the top bit for a byte below
      // 0x20 or equal to c; ~w clears it again for bytes of 0x80 and above.
      // A borrow only runs upward from a lane that is itself special, so the
      // lowest set bit marks the first special byte.
      uint64_t quote = w ^ (ones * '"');
      uint64_t slash = w ^ (ones * '\\');
      uint64_t hit = ((w - ones * 0x20) | (quote - ones) | (slash - ones)) & ~w & tops;
      if (hit) {
        size_t at = static_cast<size_t>(std::countr_zero(hit)) / 8;
        if (at) seen_high |= w & (~0ULL >> (64 - 8 * at));
        if (seen_high & tops) high |= 0x80;
        return i + at;
      }
      seen_high |= w;
    }
    if (seen_high & tops) high |= 0x80;
  }
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (special(c)) break;
    high |= c;
  }
  return i;
}

}  // namespace trov::json::scan
