/*
 * Turns argument text into integers and socket addresses, returning either the value or a reason
 * text as the error. The 64-bit parsers scan digit by digit and test for overflow before they add
 * a digit; the 32-bit one runs the signed parser and then checks the range. A socket address is
 * split into host and port: an IPv6 host goes to inet_pton, while IPv4 hosts and ports go through
 * strict local helpers. Nothing is kept between calls.
 */
#include "cli/parser/value_kinds.h"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace trov::cli::parser {

namespace {

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kDigit = "invalid digit found in string";
constexpr const char* kLarge = "number too large to fit in target type";
constexpr const char* kSmall = "number too small to fit in target type";

}  // namespace

std::expected<int64_t, std::string> parse_i64(std::string_view text) {
  if (text.empty()) return std::unexpected(kEmpty);
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    // A lone sign counts as a bad digit, not as empty text.
    if (digits.empty()) return std::unexpected(kDigit);
  }
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(kDigit);
    int digit = c - '0';
    // Must run before the multiplication, since signed overflow is undefined. The division
    // truncates toward zero, which gives the exact limit: with value -922337203685477580, digit 8
    // passes and yields INT64_MIN, while digit 9 is refused.
    if (value < (INT64_MIN + digit) / 10) return std::unexpected(negative ? kSmall : kLarge);
    value = value * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so "9223372036854775808" is refused here rather than
    // overflowing in the negation.
    if (value == INT64_MIN) return std::unexpected(kLarge);
    value = -value;
  }
  return value;
}

std::expected<uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(kEmpty);
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(kDigit);
  }
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(kDigit);
    auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(kLarge);
    value = value * 10 + digit;
  }
  return value;
}

std::expected<uint32_t, std::string> parse_u32(std::string_view text) {
  // Going through the signed parser lets "-1" reach the range message instead of failing as a bad
  // digit. Text beyond int64_t keeps the reason from parse_i64.
  auto v = parse_i64(text);
  if (!v) return std::unexpected(v.error());
  if (*v < 0 || *v > 4294967295LL) return std::unexpected(fmt::format("{} is not in 0..=4294967295", *v));
  return static_cast<uint32_t>(*v);
}

namespace {

bool parse_port(std::string_view text, uint16_t& port) {
  // Five digits keep v at 99999 or less, so it cannot overflow. Leading zeros and port 0 are
  // accepted.
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

bool parse_ipv4(std::string_view text, uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    size_t end = 0;
    while (end < text.size() && text[end] != '.') ++end;
    std::string_view octet = text.substr(0, end);
    // Refuses leading zeros, so "01" fails while "0" passes.
    if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet.front() == '0')) return false;
    unsigned v = 0;
    for (char c : octet) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return false;
    out[part] = static_cast<uint8_t>(v);
    // The first three octets need a dot after them and the fourth must end the text: "1.2.3" fails
    // at the third octet, "1.2.3.4.5" at the fourth.
    if (part < 3) {
      if (end == text.size()) return false;
      text.remove_prefix(end + 1);
    } else if (end != text.size()) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  auto bad = [] { return std::unexpected(std::string("invalid socket address syntax")); };
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad();
    // inet_pton needs a terminated string, which a view into the argument does not give.
    std::string host(text.substr(1, close - 1));
    if (host.empty() || host.find('%') != std::string::npos) return bad();
    if (inet_pton(AF_INET6, host.c_str(), out.addr.data()) != 1) return bad();
    if (!parse_port(text.substr(close + 2), out.port)) return bad();
    out.v6 = true;
    return out;
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  if (!parse_ipv4(text.substr(0, colon), out.addr.data())) return bad();
  if (!parse_port(text.substr(colon + 1), out.port)) return bad();
  return out;
}

}  // namespace trov::cli::parser
