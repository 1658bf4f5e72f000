/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, converts them to and from hex text,
 * and formats UTC times. Digests come either from the one-shot blob_id or from a Sha256 object
 * that is fed in pieces and then finished. Printing goes through hex_digits, while parse_hex has a
 * fast path for well-formed ids and a slower one that builds error messages. The only shared state
 * is the digest algorithm handle, fetched once.
 */
#include "core/hash.h"

#include <array>
#include <bit>

#include <openssl/evp.h>

#include <cstring>
#include <ctime>

#include "core/error.h"
#include "core/json_record.h"
#include "core/quote.h"

namespace trov {

bool Hash::is_zero() const {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

namespace hash {

namespace {
const EVP_MD* sha256_md() {
  // A function-local static, so the fetch runs once, even with several threads, and later digests
  // skip the lookup.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
constexpr char kHex[] = "0123456789abcdef";
// Accepts both cases, although printing uses lower case only; -1 marks a character that is not a
// hex digit.
constexpr int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::expected<Hash, CoreError> from_slice(std::span<const uint8_t> bytes) {
  // The copy below writes into a fixed array of 32 bytes, so the length has to be checked first.
  if (bytes.size() != 32)
    return std::unexpected(CoreError::invalid("hash must be 32 bytes, got " + std::to_string(bytes.size())));
  Hash h;
  std::copy(bytes.begin(), bytes.end(), h.bytes.begin());
  return h;
}

std::expected<Hash, CoreError> from_slice(std::string_view bytes) {
  return from_slice(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::array<char, 64> hex_digits(const Hash& h) {
  // Both digits of each byte value.
  static constexpr auto pairs = [] {
    std::array<char, 512> t{};
    for (int b = 0; b < 256; ++b) {
      // Byte 0xaf is 175, so its digits 'a' and 'f' land at 350 and 351, and hex_digits copies
      // both at once.
      t[2 * b] = kHex[b >> 4];
      t[2 * b + 1] = kHex[b & 15];
    }
    return t;
  }();
  std::array<char, 64> out;
  for (size_t i = 0; i < 32; ++i) std::memcpy(&out[2 * i], &pairs[2 * h.bytes[i]], 2);
  return out;
}

void fmt_hex(const Hash& h, std::string& sink) {
  auto digits = hex_digits(h);
  sink.append(digits.data(), digits.size());
}

std::string to_hex(const Hash& h) {
  auto digits = hex_digits(h);
  return std::string(digits.data(), digits.size());
}

std::string short_hex(const Hash& h) { return to_hex(h).substr(0, 12); }

void fmt_debug(const Hash& h, std::string& sink) {
  sink += "Hash(";
  sink += short_hex(h);
  sink += ")";
}

std::string debug(const Hash& h) {
  std::string s;
  fmt_debug(h, s);
  return s;
}

std::expected<Hash, CoreError> parse_hex(std::string_view text) {
  // The usual case, a valid id, straight into the hash; anything else takes
  // the checking path below for its message.
  if constexpr (std::endian::native == std::endian::little) {
    if (text.size() == 64) {
      // Eight digits at a time, as the lanes of one word.
      constexpr uint64_t ones = 0x0101010101010101ULL;
      constexpr uint64_t tops = 0x8080808080808080ULL;
      Hash h;
      uint64_t bad = 0;
      for (size_t k = 0; k < 8; ++k) {
        uint64_t w;
        std::memcpy(&w, text.data() + 8 * k, 8);
        // On lanes below 0x80, x + (0x80 - lo) has its top bit set when
        // x >= lo, and x + (0x7f - hi) when x > hi; neither carries out.
        uint64_t x = w & ~tops;
        // Setting this bit maps only 'A' to 'F' onto 'a' to 'f'; no other character can enter that
        // range.
        uint64_t y = x | ones * 0x20;  // letters in lower case
        // For '5' (0x35), adding 0x50 gives 0x85 with the top bit set, and adding 0x46 gives 0x7b
        // with it clear, so the lane counts as a digit. For ':' (0x3a) the second sum is 0x80,
        // which rules it out.
        uint64_t digit = (x + ones * (0x80 - '0')) & ~(x + ones * (0x7f - '9')) & tops;
        uint64_t letter = (y + ones * (0x80 - 'a')) & ~(y + ones * (0x7f - 'f')) & tops;
        // The top bits of `w` are tested separately because `x` has lost them: byte 0xb5 would
        // otherwise pass as '5'.
        bad |= (w & tops) | (~(digit | letter) & tops);
        // Digit values: the low four bits, plus 9 for a letter.
        uint64_t v = (w & ones * 0x0f) + (letter >> 7) * 9;
        // Lane 2i takes its pair's value; then lanes 0, 2, 4 and 6 close up.
        uint64_t pairs = ((v << 4) | (v >> 8)) & 0x00ff00ff00ff00ffULL;
        pairs = (pairs | (pairs >> 8)) & 0x0000ffff0000ffffULL;
        pairs = (pairs | (pairs >> 16)) & 0xffffffffULL;
        auto four = static_cast<uint32_t>(pairs);
        // In little-endian order lane 0 is stored first, so the text "af" gives the byte 0xaf and
        // the order of the text is kept.
        std::memcpy(&h.bytes[4 * k], &four, 4);
      }
      // Faults are gathered over all 64 characters and tested once; on any fault the partly filled
      // hash is dropped and the slow path finds the position.
      if (!bad) return h;
    }
  }
  if (text.size() % 2 != 0)
    return std::unexpected(CoreError::invalid("invalid hash " + quoted(text) + ": Odd number of digits"));
  std::string decoded;
  decoded.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_val(static_cast<unsigned char>(text[i]));
    int lo = hex_val(static_cast<unsigned char>(text[i + 1]));
    // Picks the earlier bad character of the pair, counted from zero: "0g" reports position 1.
    size_t bad = hi < 0 ? i : (lo < 0 ? i + 1 : std::string::npos);
    if (bad != std::string::npos)
      return std::unexpected(CoreError::invalid(
          "invalid hash " + quoted(text) + ": Invalid character " +
          quoted_char(static_cast<unsigned char>(text[bad])) + " at position " + std::to_string(bad)));
    decoded += static_cast<char>((hi << 4) | lo);
  }
  // Valid hex of another length fails here: "abcd" decodes to 2 bytes and gets the length error
  // from from_slice.
  return from_slice(decoded);
}

void serialize_json(const Hash& h, json::Writer& w) { json::Codec<Hash>::write(w, h); }

std::expected<Hash, json::Error> deserialize_json(json::Reader& r) {
  Hash h;
  TROV_TRY(json::Codec<Hash>::read(r, h));
  return h;
}

// The context is owned through a void pointer, which keeps OpenSSL types out of the header.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::span<const uint8_t> data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
// Finalizes the context, and nothing here initializes it again, so each object yields one digest
// and must not be updated afterwards.
Hash Sha256::finish() {
  Hash h;
  unsigned int len = 32;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), h.bytes.data(), &len);
  return h;
}

Hash blob_id(std::span<const uint8_t> data) {
  Hash h;
  unsigned int len = 32;
  EVP_Digest(data.data(), data.size(), h.bytes.data(), &len, sha256_md(), nullptr);
  return h;
}

Hash blob_id(std::string_view data) {
  return blob_id(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Hash sha256_prefixed(std::span<const uint8_t> prefix, std::span<const uint8_t> data) {
  Sha256 s;
  s.update(prefix);
  s.update(data);
  return s.finish();
}

}  // namespace hash

std::string format_now_rfc3339() { return format_rfc3339(static_cast<int64_t>(std::time(nullptr))); }

// gmtime_r fills a local struct instead of a shared one. Zero gives "1970-01-01T00:00:00Z", 20
// characters that fit the buffer with their terminator.
std::string format_rfc3339(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace trov
