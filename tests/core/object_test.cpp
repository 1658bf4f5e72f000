/*
 * Checks hashes and object ids from several sides: building a Hash from raw bytes or hex text,
 * printing it, carrying it through JSON, ordering it, and deriving ids by object kind. One known
 * digest, that of "abc", links the tests, since parsing, printing and hashing must agree on it.
 * The id tests recompute digests directly with OpenSSL, so the kind prefixes are compared with a
 * separate calculation. Many cases compare whole error texts, so a reworded message has to be
 * changed in these tables as well.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <string>

#include "core/hash.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/object.h"

namespace trov {
namespace {

using namespace std::string_literals;

// The SHA-256 of "abc" in lower case hex. A blob's id is the plain digest of its content with no
// kind prefix, so hash::blob_id("abc") has to print as exactly this.
const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(HashFromSlice, NeedsExactly32Bytes) {
  EXPECT_EQ(hash::from_slice(std::string(31, 'x')).error().display(), "hash must be 32 bytes, got 31");
  EXPECT_EQ(hash::from_slice(std::string(33, 'x')).error().display(), "hash must be 32 bytes, got 33");
  auto h = hash::from_slice(std::string(32, '\x01'));
  ASSERT_TRUE(h);
  std::string ones;
  for (int i = 0; i < 32; ++i) ones += "01";
  EXPECT_EQ(hash::to_hex(*h), ones);
}

TEST(HashParseHex, Errors) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string digits64(64, 'a');
  // The rows fix the order of the checks. An odd length is reported first, so 63 times 'g' never
  // reaches the digit check. Only text that decodes is measured in bytes: 66 digits give 33, and
  // the empty text gives 0. The quoted text escapes a double quote but not a single one, while the
  // quoted character does the reverse.
  const Case cases[] = {
      {"", "hash must be 32 bytes, got 0"},
      {std::string(63, 'g'), "invalid hash \"" + std::string(63, 'g') + "\": Odd number of digits"},
      {std::string(66, 'a'), "hash must be 32 bytes, got 33"},
      {"ag" + std::string(62, '0'), "invalid hash \"ag" + std::string(62, '0') + "\": Invalid character 'g' at position 1"},
      {digits64 + "\n", "invalid hash \"" + digits64 + "\\n\": Odd number of digits"},
      {"00'" + std::string(61, '0'), "invalid hash \"00'" + std::string(61, '0') + "\": Invalid character '\\'' at position 2"},
      {"00\"" + std::string(61, '0'),
       "invalid hash \"00\\\"" + std::string(61, '0') + "\": Invalid character '\"' at position 2"},
      // A non-ASCII byte is shown as the character with the byte's value.
      {"\xc3\xa9" + std::string(62, '0'), "invalid hash \"\xc3\xa9" + std::string(62, '0') +
                                             "\": Invalid character '\xc3\x83' at position 0"},
  };
  for (const auto& c : cases) {
    auto r = hash::parse_hex(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Invalid);
    EXPECT_EQ(r.error().display(), c.message);
  }
}

// Every byte value, as the high and the low digit of the first and the last
// byte: hex digits of either case read as their value, anything else fails.
TEST(HashParseHex, EveryByteInEveryDigitPlace) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    // -1 marks a byte that is not a hex digit and must be refused; the digits map to 0 to 15.
    const int value = c >= '0' && c <= '9' ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    for (size_t at : {0, 1, 62, 63}) {
      std::string text(64, '0');
      text[at] = ch;
      auto h = hash::parse_hex(text);
      if (value < 0) {
        ASSERT_FALSE(h) << c << " at " << at;
        // Only the phrase is compared, because the way the character is shown differs from byte to
        // byte.
        EXPECT_NE(h.error().display().find("Invalid character"), std::string::npos) << c;
        continue;
      }
      ASSERT_TRUE(h) << c << " at " << at;
      Hash want;
      // The first digit of a pair is the high half. With 'b' (11), at = 62 makes byte 31 0xB0 and
      // at = 63 makes it 0x0B. The other bytes must match the '0' digits around it, so this relies
      // on a new Hash being all zero.
      want.bytes[at / 2] = static_cast<uint8_t>(at % 2 ? value : value << 4);
      EXPECT_EQ(*h, want) << c << " at " << at;
    }
  }
}

TEST(HashParseHex, UpperCaseReadsAndPrintsLower) {
  std::string upper = kAbc;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto h = hash::parse_hex(upper);
  ASSERT_TRUE(h);
  EXPECT_EQ(hash::to_hex(*h), kAbc);
  EXPECT_EQ(*h, hash::blob_id("abc"));
}

TEST(HashForms, ShortDebugAndDisplay) {
  Hash h = hash::blob_id("abc");
  std::string display, debug;
  hash::fmt_hex(h, display);
  hash::fmt_debug(h, debug);
  EXPECT_EQ(display, kAbc);
  EXPECT_EQ(hash::short_hex(h), "ba7816bf8f01");
  EXPECT_EQ(debug, "Hash(ba7816bf8f01)");
}

TEST(HashJson, StringOfTheHexText) {
  Hash h = hash::blob_id("abc");
  std::string out;
  json::Writer w(out);
  hash::serialize_json(h, w);
  // The s suffix makes the first operand a std::string; without it the line would try to add two
  // pointers.
  EXPECT_EQ(out, "\""s + kAbc + "\"");

  json::Reader good(out, json::Input::Text);
  EXPECT_EQ(*hash::deserialize_json(good), h);
  struct Case {
    std::string json;
    std::string message;  // a prefix of the reading error
  };
  // The first two rows are well-formed JSON strings, so the hash parser's own message has to come
  // through. The number is refused for its type, before any hex is looked at.
  const Case cases[] = {
      {"\"abc\"", "invalid hash \"abc\": Odd number of digits"},
      {"\"" + std::string(64, 'g') + "\"", "invalid hash \"" + std::string(64, 'g') + "\": Invalid character 'g' at position 0"},
      {"7", "invalid type"},
  };
  for (const auto& c : cases) {
    json::Reader r(c.json, json::Input::Text);
    auto got = hash::deserialize_json(r);
    ASSERT_FALSE(got) << c.json;
    EXPECT_TRUE(got.error().message().starts_with(c.message)) << got.error().message();
  }
}

TEST(HashOrder, UnsignedBytesMatchHexOrder) {
  // The first bytes sit on either side of the sign bit. Compared as signed chars, 0x80 would be
  // -128 and sort below 0x7f, and the order of hashes would no longer match that of their hex
  // text.
  Hash lo = *hash::parse_hex("7f" + std::string(62, 'f'));
  Hash hi = *hash::parse_hex("80" + std::string(62, '0'));
  EXPECT_LT(lo, hi);
  EXPECT_LT(hash::to_hex(lo), hash::to_hex(hi));
}

TEST(FormatNow, WholeSecondsUtc) {
  std::string now = format_now_rfc3339();
  // A time such as 2025-01-02T10:00:00Z has 20 characters, which leaves no room for a fraction or
  // a numeric offset. The assert also guards the indexing below.
  ASSERT_EQ(now.size(), 20u);
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[13], ':');
  EXPECT_EQ(now.back(), 'Z');
}

TEST(ObjectKind, FromByte) {
  for (uint8_t b = 1; b <= 4; ++b) EXPECT_EQ(static_cast<uint8_t>(*object::kind_from_byte(b)), b);
  // 0 and 5 lie just outside the valid range of 1 to 4, and 255 is the largest byte.
  for (int b : {0, 5, 255}) {
    auto r = object::kind_from_byte(static_cast<uint8_t>(b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Corrupt);
    EXPECT_EQ(r.error().display(), "unknown object kind " + std::to_string(b));
  }
}

// Hashes with OpenSSL alone, bypassing the code under test. SHA256 writes 32 bytes, so Hash::bytes
// must have room for them.
Hash plain_sha256(const std::string& bytes) {
  Hash h;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), h.bytes.data());
  return h;
}

TEST(ObjectId, KindPrefixes) {
  const std::string data = "abc";
  EXPECT_EQ(object::hash_object(ObjectKind::Blob, data), hash::blob_id(data));
  EXPECT_EQ(hash::to_hex(object::hash_object(ObjectKind::Blob, data)), kAbc);
  struct Case {
    ObjectKind kind;
    std::string prefix;
  };
  // The s suffix keeps the trailing NUL, which is part of the prefix: "trov-tree\0"s is 10 bytes
  // long. Converted from a plain literal, the string would end before the NUL and the expected
  // digests would differ.
  const Case cases[] = {{ObjectKind::Tree, "trov-tree\0"s},
                        {ObjectKind::Change, "trov-change\0"s},
                        {ObjectKind::Graph, "trov-graph\0"s}};
  for (const auto& c : cases) {
    EXPECT_EQ(object::kind_prefix(c.kind), c.prefix);
    EXPECT_EQ(object::hash_object(c.kind, data), plain_sha256(c.prefix + data));
    EXPECT_NE(object::hash_object(c.kind, data), hash::blob_id(data));
  }
  // The same bytes stored as a tree, a change and a graph must get three different ids.
  EXPECT_NE(object::hash_object(ObjectKind::Tree, data), object::hash_object(ObjectKind::Change, data));
  EXPECT_NE(object::hash_object(ObjectKind::Change, data), object::hash_object(ObjectKind::Graph, data));
  EXPECT_NE(object::hash_object(ObjectKind::Tree, data), object::hash_object(ObjectKind::Graph, data));
}

}  // namespace
}  // namespace trov
