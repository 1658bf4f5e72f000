#include "server/web/csrf.h"

#include <cstdint>
#include <cstring>

namespace trov::web {

namespace {

// The OR of the XOR of every byte pair; zero only when all are equal. No
// branch depends on the data: 32-byte blocks into two 16-byte accumulators,
// then 4-byte words, then single bytes, each stage folded down before the
// next.
uint8_t difference(const unsigned char* a, const unsigned char* b, size_t n) {
  uint64_t wide[4] = {0, 0, 0, 0};  // two 16-byte accumulators
  size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (size_t w = 0; w < 4; ++w) {
      uint64_t x, y;
      std::memcpy(&x, a + i + 8 * w, 8);
      std::memcpy(&y, b + i + 8 * w, 8);
      wide[w] |= x ^ y;
    }
  uint64_t folded = wide[0] | wide[1] | wide[2] | wide[3];
  uint32_t word = uint32_t(folded) | uint32_t(folded >> 32);
  for (; i + 4 <= n; i += 4) {
    uint32_t x, y;
    std::memcpy(&x, a + i, 4);
    std::memcpy(&y, b + i, 4);
    word |= x ^ y;
  }
  uint8_t acc = uint8_t(word | (word >> 8) | (word >> 16) | (word >> 24));
  for (; i < n; ++i) acc |= uint8_t(a[i] ^ b[i]);
  return acc;
}

}  // namespace

std::expected<void, WebError> check_csrf(std::string_view session_token, std::string_view submitted) {
  const bool same = submitted.size() == session_token.size() &&
                    difference(reinterpret_cast<const unsigned char*>(session_token.data()),
                               reinterpret_cast<const unsigned char*>(submitted.data()), submitted.size()) == 0;
  if (same) return {};
  return std::unexpected(
      WebError{"This form has expired. Go back, reload the page and try again.", std::nullopt, std::nullopt, 403});
}

}  // namespace trov::web
