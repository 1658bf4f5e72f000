/*
 * Makes, reads and prints 16-byte UUIDs. Parsing first strips a URN prefix or a pair of braces,
 * then picks the form by the length left, and reports bad characters by their 1-based position in
 * the full text.
 */
#include "core/uuid.h"

#include <openssl/rand.h>

#include <cstdlib>

namespace trov {

namespace {
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string describe_char(char c) {
  // Unsigned, so that a byte such as 0xc3 gives valid indexes into hex and not negative ones.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("`") + c + "`";
  static constexpr char hex[] = "0123456789abcdef";
  return std::string("byte 0x") + hex[u >> 4] + hex[u & 15];
}
}  // namespace

bool Uuid::is_nil() const {
  for (uint8_t b : bytes)
    if (b) return false;
  return true;
}

Uuid Uuid::new_v4() {
  Uuid u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
    // The generator cannot fail once seeded; without it no id can be made safely.
    std::abort();
  }
  // The high half of byte 6 becomes 4, the version; the top two bits of byte 8 become 10, the
  // variant. The other 122 bits stay random.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view s = text;
  size_t offset = 0;  // of s within text, for the positions in messages
  auto urn_prefix = [](std::string_view p) {  // "urn:uuid:" in either case
    constexpr std::string_view kUrn = "urn:uuid:";
    if (p.size() < kUrn.size()) return false;
    // Only letters are lowered: setting 0x20 on every byte would let 0x1a pass for ':'.
    for (size_t i = 0; i < kUrn.size(); ++i)
      if (static_cast<char>(p[i] | (p[i] >= 'A' && p[i] <= 'Z' ? 0x20 : 0)) != kUrn[i]) return false;
    return true;
  };
  if (urn_prefix(s)) {
    s.remove_prefix(9);
    offset = 9;
  } else if (!s.empty() && s.front() == '{') {
    if (s.size() < 2 || s.back() != '}')
      return std::unexpected("invalid length: a braced UUID must end with `}`");
    s = s.substr(1, s.size() - 2);
    offset = 1;
  }
  // Braces after a URN prefix are not stripped, so they fail this length check.
  const bool hyphenated = s.size() == 36;
  if (!hyphenated && s.size() != 32)
    return std::unexpected("invalid length: expected 32 hex digits or 36 characters with hyphens, found " +
                           std::to_string(s.size()));
  Uuid u;
  size_t digit = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-')
        return std::unexpected("invalid character " + describe_char(c) + " at " + std::to_string(offset + i + 1) +
                               ": expected `-`");
      continue;
    }
    int v = hex_val(c);
    if (v < 0)
      return std::unexpected("invalid character " + describe_char(c) + " at " + std::to_string(offset + i + 1) +
                             ": expected a hex digit");
    // The first digit of a pair fills the high half: '6' then '7' gives 0x60, then 0x67. Both
    // lengths leave exactly 32 digits, so the index stays below 16.
    u.bytes[digit / 2] = static_cast<uint8_t>(u.bytes[digit / 2] | (digit % 2 ? v : v << 4));
    ++digit;
  }
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[bytes[i] >> 4];
    s += hex[bytes[i] & 15];
  }
  return s;
}

}  // namespace trov
