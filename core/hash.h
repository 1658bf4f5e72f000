#pragma once

// Object ids: 32-byte SHA-256 digests.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace trov {

class CoreError;
namespace json {
class Error;
class Reader;
class Writer;
}  // namespace json

struct Hash {
  std::array<uint8_t, 32> bytes{};

  auto operator<=>(const Hash&) const = default;
  bool operator==(const Hash&) const = default;
  bool is_zero() const;
  std::span<const uint8_t> span() const { return bytes; }
};

// The all-zero hash: the root position of a change graph, not an object.
inline constexpr Hash ZERO_HASH{};

namespace hash {
std::expected<Hash, CoreError> from_slice(std::span<const uint8_t> bytes);
std::expected<Hash, CoreError> from_slice(std::string_view bytes);
std::string to_hex(const Hash& h);
// The same 64 lower-case hex digits, without a string.
std::array<char, 64> hex_digits(const Hash& h);
void fmt_hex(const Hash& h, std::string& sink);
std::string short_hex(const Hash& h);
void fmt_debug(const Hash& h, std::string& sink);
std::string debug(const Hash& h);
std::expected<Hash, CoreError> parse_hex(std::string_view text);
// The JSON form: a string holding the hex text. Records with Hash fields go
// through json::Codec<Hash> (core/json_record.h), which these call too.
void serialize_json(const Hash& h, json::Writer& w);
// A JSON string read with parse_hex; its failure is a JSON reading error with
// the parse_hex message, and a value that is not a string is the reader's own
// type error.
std::expected<Hash, json::Error> deserialize_json(json::Reader& r);
// Plain SHA-256: the id of a blob.
Hash blob_id(std::span<const uint8_t> data);
Hash blob_id(std::string_view data);
// The plain digest of any bytes (the same digest as a blob id).
inline Hash sha256(std::span<const uint8_t> data) { return blob_id(data); }
inline Hash sha256(std::string_view data) { return blob_id(data); }
// SHA-256 over prefix then data, streamed.
Hash sha256_prefixed(std::span<const uint8_t> prefix, std::span<const uint8_t> data);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const uint8_t> data);
  void update(std::string_view data);
  Hash finish();

 private:
  void* ctx_;
};
}  // namespace hash

// Current UTC time as YYYY-MM-DDTHH:MM:SSZ.
std::string format_now_rfc3339();
// A moment given in seconds since 1970 in the same form.
std::string format_rfc3339(int64_t seconds);

struct HashHasher {
  size_t operator()(const Hash& h) const noexcept {
    size_t v;
    static_assert(sizeof v <= 32);
    __builtin_memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};

}  // namespace trov
