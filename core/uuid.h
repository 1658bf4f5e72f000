#pragma once

// UUIDs: 16 bytes, compared byte by byte. The text form is hyphenated lower
// case ("67e55044-10b1-426f-9247-bb680e5fe0c8").

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace trov {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  auto operator<=>(const Uuid&) const = default;
  bool operator==(const Uuid&) const = default;
  bool is_nil() const;

  // A random (version 4) UUID from the system's cryptographic generator.
  static Uuid new_v4();
  // Accepts the hyphenated form, 32 hex digits without hyphens, either in
  // braces, and the "urn:uuid:" prefix; hex digits of either case. The error
  // is the reason alone ("invalid character `x` at 3", "invalid length ...").
  static std::expected<Uuid, std::string> parse(std::string_view text);
  std::string to_string() const;
};

struct UuidHasher {
  size_t operator()(const Uuid& u) const noexcept {
    size_t v;
    __builtin_memcpy(&v, u.bytes.data(), sizeof v);
    return v;
  }
};

}  // namespace trov
