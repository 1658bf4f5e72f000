#include "lib/revision.h"

#include "core/quote.h"

namespace trov::revision {

std::expected<uint64_t, std::string> parse_seq(std::string_view text) {
  auto fail = [&] { return std::unexpected(quoted(text) + " is not a mainline revision (write @12 or 12)"); };
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '@') rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return fail();
  uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return fail();
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return fail();
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace trov::revision
