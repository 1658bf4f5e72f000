#pragma once

// The value parsers of the argument kinds that the parser checks itself.
// Errors are the reason texts of the parser's invalid-value report.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace trov::cli::parser {

// Decimal integers: at most one leading sign ('+' only for the unsigned
// form), then digits. Reasons: "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target
// type", "number too small to fit in target type".
std::expected<int64_t, std::string> parse_i64(std::string_view text);
std::expected<uint64_t, std::string> parse_u64(std::string_view text);
// As parse_i64, then within 0..=4294967295.
std::expected<uint32_t, std::string> parse_u32(std::string_view text);

struct SocketAddress {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};  // the first 4 bytes for IPv4
  uint16_t port = 0;
};

// "1.2.3.4:80" or "[::1]:80"; no host names.
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

}  // namespace trov::cli::parser
