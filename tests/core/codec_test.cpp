/*
 * Pins the building blocks of the record format: varints, zigzag numbers, bools, options, texts,
 * byte lists, lists and file refs. Writers append to a Bytes, while readers take their part from a
 * RecordReader and move it forward, so at_end() shows that a value was consumed whole and a second
 * reading of the same input needs a new reader. Readers and writers for options and lists take the
 * element's function as an argument, which lets them nest. The label given to the reader starts
 * the error text.
 */
#include <gtest/gtest.h>

#include "core/codec.h"

namespace trov::codec {
namespace {

const char* LABEL = "log record";

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<char>(x));
  return b;
}

// Works for a result of any value type. A read that wrongly succeeds is reported and gives "<ok>",
// since there is no error to show.
template <class T>
std::string err(const CoreResult<T>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return "<ok>";
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Corrupt);
  return r.error().display();
}

TEST(RecordCodec, VarintReadForms) {
  struct Case {
    Bytes in;
    uint64_t value;
  };
  // Each byte carries seven bits, lowest group first, and its top bit says that another follows:
  // AC 02 is 0x2C + (2 << 7) = 44 + 256 = 300. Nine bytes hold 63 bits, so the tenth adds only bit
  // 63.
  const Case cases[] = {
      {B({0x00}), 0},
      {B({0x7F}), 127},
      {B({0x80, 0x01}), 128},
      {B({0xAC, 0x02}), 300},
      {B({0x80, 0x00}), 0},  // longer than needed is accepted
      {B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), 1ull << 63},
      {B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), UINT64_MAX},  // bits 1..6 ignored
      {B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), UINT64_MAX},
  };
  for (const auto& c : cases) {
    RecordReader r(c.in, LABEL);
    auto v = read_record_varint(r);
    ASSERT_TRUE(v.has_value()) << v.error().display();
    EXPECT_EQ(*v, c.value);
    EXPECT_TRUE(r.at_end());
  }
}

TEST(RecordCodec, VarintFailures) {
  struct Case {
    Bytes in;
    const char* text;
  };
  // Nine continuing bytes are merely cut short, since a tenth may still come. A tenth that
  // continues as well can never be valid.
  const Case cases[] = {
      {B({}), "log record: truncated"},
      {B({0x80}), "log record: truncated"},
      {B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "log record: truncated"},
      {B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}), "log record: bad varint"},
  };
  for (const auto& c : cases) {
    RecordReader r(c.in, LABEL);
    EXPECT_EQ(err(read_record_varint(r)), c.text);
  }
}

TEST(RecordCodec, VarintWriteIsShortestAndRoundTrips) {
  struct Case {
    uint64_t v;
    Bytes out;
  };
  // 127 is the last value that fits one byte and 128 the first that needs two. The writer ends
  // UINT64_MAX with 0x01, though the reader would take 0x7F there too.
  const Case cases[] = {
      {0, B({0x00})},
      {127, B({0x7F})},
      {128, B({0x80, 0x01})},
      {300, B({0xAC, 0x02})},
      {UINT64_MAX, B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& c : cases) {
    Bytes out;
    write_record_varint(out, c.v);
    EXPECT_EQ(out, c.out) << c.v;
  }
  // Values at the edges of the seven-bit groups: 1 << 35 is the first to need a sixth byte, and (1
  // << 63) - 1 fills nine bytes exactly.
  for (uint64_t v : {uint64_t{1} << 35, uint64_t{0x123456789ABCDEF}, (uint64_t{1} << 63) - 1}) {
    Bytes out;
    write_record_varint(out, v);
    RecordReader r(out, LABEL);
    EXPECT_EQ(*read_record_varint(r), v);
    EXPECT_TRUE(r.at_end());
  }
}

TEST(RecordCodec, SignedZigzag) {
  struct Case {
    int64_t n;
    uint64_t z;
  };
  // Zero and up map to 2n and negatives to -2n - 1, so numbers near zero stay short whatever their
  // sign. Both ends of the range must map without overflow.
  const Case cases[] = {{0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4}, {INT64_MAX, UINT64_MAX - 1}, {INT64_MIN, UINT64_MAX}};
  for (const auto& c : cases) {
    EXPECT_EQ(zigzag_encode(c.n), c.z);
    EXPECT_EQ(zigzag_decode(c.z), c.n);
    Bytes out;
    write_record_signed(out, c.n);
    RecordReader r(out, LABEL);
    EXPECT_EQ(*read_record_signed(r), c.n);
  }
  Bytes out;
  write_record_signed(out, -1);
  write_record_signed(out, 1);
  EXPECT_EQ(out, B({0x01, 0x02}));
  RecordReader r(out, LABEL);
  EXPECT_EQ(*read_record_signed_pair(r), (std::pair<int64_t, int64_t>{-1, 1}));
}

TEST(RecordCodec, CountsAndByteLists) {
  // A length equal to the bytes left is read; one more is "count past the end", not "truncated".
  Bytes ok = B({3, 'a', 'b', 'c'});
  RecordReader r1(ok, LABEL);
  EXPECT_EQ(*read_record_bytes(r1), "abc");
  EXPECT_TRUE(r1.at_end());

  Bytes bad = B({4, 'a', 'b', 'c'});
  RecordReader r2(bad, LABEL);
  EXPECT_EQ(err(read_record_bytes(r2)), "log record: count past the end");

  // A hostile length never reaches an allocation.
  Bytes huge = B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'x'});
  // The nine-byte varint reads as 2^63 - 1 with a single byte behind it, and byte lists and
  // element lists must both refuse it.
  RecordReader r3(huge, LABEL);
  EXPECT_EQ(err(read_record_bytes(r3)), "log record: count past the end");
  RecordReader r4(huge, LABEL);
  EXPECT_EQ(err(read_record_list(r4, read_record_hash)), "log record: count past the end");

  // The count check does not know element sizes: a list of ids can still end inside an id.
  Bytes short_ids = B({2, 1, 2, 3, 4});
  // The count 2 passes against the four bytes left, but the first id needs 32.
  RecordReader r5(short_ids, "changeset record");
  EXPECT_EQ(err(read_record_list(r5, read_record_hash)), "changeset record: truncated");
}

TEST(RecordCodec, NumbersBoolsOptions) {
  Bytes max32, over32;
  write_record_varint(max32, 4294967295ull);
  // One past the 32-bit range must be an error; cut to 32 bits it would read as 0.
  write_record_varint(over32, 4294967296ull);
  RecordReader r1(max32, LABEL);
  EXPECT_EQ(*read_record_u32(r1), 4294967295u);
  RecordReader r2(over32, LABEL);
  EXPECT_EQ(err(read_record_u32(r2)), "log record: number out of range");

  struct Case {
    Bytes in;
    const char* bool_result;
    const char* option_result;
  };
  // The same bytes are read once as a bool and once as an option holding a bool. The bool reader
  // leaves a second byte alone, while the option reader needs it after a 1 and passes on the inner
  // reader's error, as with 7.
  const Case cases[] = {
      {B({}), "log record: truncated", "log record: truncated"},
      {B({0}), "false", "none"},
      {B({1, 1}), "true", "true"},
      {B({1}), "true", "log record: truncated"},
      {B({2}), "log record: bad bool 2", "log record: bad option 2"},
      {B({1, 7}), "true", "log record: bad bool 7"},
  };
  for (const auto& c : cases) {
    RecordReader rb(c.in, LABEL);
    auto b = read_record_bool(rb);
    EXPECT_EQ(b ? std::string(*b ? "true" : "false") : b.error().display(), c.bool_result);
    RecordReader ro(c.in, LABEL);
    auto o = read_record_option(ro, read_record_bool);
    // Three layers are opened in turn: the result, the option and the bool. Each may be
    // dereferenced only after the one around it is known to hold a value.
    EXPECT_EQ(o ? std::string(!*o ? "none" : **o ? "true" : "false") : o.error().display(), c.option_result);
  }
}

TEST(RecordCodec, NestedOptions) {
  auto inner = [](RecordReader& r) { return read_record_option(r, read_record_uuid); };
  Uuid u;
  u.bytes[0] = 0xAB;
  u.bytes[15] = 0x01;
  // Absent, present but holding an absent one, and present twice over must stay distinct. They
  // take one tag byte, two tag bytes, and two tag bytes plus the 16 of the id.
  const std::optional<std::optional<Uuid>> values[] = {std::nullopt, std::optional<Uuid>{}, u};
  const size_t sizes[] = {1, 2, 18};
  for (size_t i = 0; i < 3; ++i) {
    Bytes out;
    write_record_option(out, values[i], [](Bytes& o, const std::optional<Uuid>& v) {
      write_record_option(o, v, write_record_uuid);
    });
    EXPECT_EQ(out.size(), sizes[i]);
    RecordReader r(out, LABEL);
    auto got = read_record_option(r, inner);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, values[i]);
    EXPECT_TRUE(r.at_end());
  }
}

TEST(RecordCodec, Texts) {
  Bytes empty;
  write_record_text(empty, "");
  EXPECT_EQ(empty, B({0}));

  Bytes ff = B({1, 0xFF});
  RecordReader r1(ff, "changeset record");
  EXPECT_EQ(err(read_record_text(r1)), "changeset record: not UTF-8");
  RecordReader r2(ff, "changeset record");
  EXPECT_EQ(*read_record_bytes(r2), B({0xFF}));  // byte lists are not checked

  struct Case {
    Bytes s;
    bool ok;
  };
  // C0 80 would spell U+0000, which is accepted only as the single byte 00. ED A0 80 would be
  // U+D800, F4 90 80 80 would be U+110000, and E2 82 is a euro sign without its last byte.
  const Case utf8[] = {
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {B({0xC0, 0x80}), false},              // overlong
      {B({0xED, 0xA0, 0x80}), false},        // surrogate
      {B({0xF4, 0x90, 0x80, 0x80}), false},  // above U+10FFFF
      {B({0xE2, 0x82}), false},              // cut short
      {B({0x00}), true},
  };
  for (const auto& c : utf8) EXPECT_EQ(is_utf8(c.s), c.ok);
}

TEST(RecordCodec, FileRefs) {
  Hash blob, graph;
  blob.bytes.fill(0x11);
  graph.bytes.fill(0x22);
  const FileRef refs[] = {
      {blob, false, false, std::nullopt},
      {blob, true, true, std::nullopt},
      {blob, true, true, graph},
      {blob, false, true, graph},
  };
  // The first bool is bit 0, the second is bit 1, and bit 2 says that a graph hash follows: false,
  // true and a graph give 2 + 4 = 6.
  const uint8_t flags[] = {0, 3, 7, 6};
  for (size_t i = 0; i < 4; ++i) {
    Bytes out;
    write_record_file_ref(out, refs[i]);
    // The blob hash takes 32 bytes and the flags one, at index 32; a graph adds 32 more.
    ASSERT_EQ(out.size(), refs[i].graph ? 65u : 33u);
    EXPECT_EQ(static_cast<uint8_t>(out[32]), flags[i]);
    RecordReader r(out, LABEL);
    EXPECT_EQ(*read_record_file_ref(r), refs[i]);
    EXPECT_TRUE(r.at_end());
  }

  Bytes f8 = Bytes(32, '\x11') + B({8});
  RecordReader r1(f8, "changeset record");
  EXPECT_EQ(err(read_record_file_ref(r1)), "changeset record: unknown file flags");
  // Bit 2 promises a graph hash, but only 31 of its 32 bytes are there.
  Bytes f4 = Bytes(32, '\x11') + B({4}) + Bytes(31, '\x22');
  RecordReader r2(f4, "changeset record");
  EXPECT_EQ(err(read_record_file_ref(r2)), "changeset record: truncated");
  Bytes no_flags(32, '\x11');
  RecordReader r3(no_flags, "changeset record");
  EXPECT_EQ(err(read_record_file_ref(r3)), "changeset record: truncated");
  Bytes short_blob(31, '\x11');
  RecordReader r4(short_blob, "changeset record");
  EXPECT_EQ(err(read_record_file_ref(r4)), "changeset record: truncated");
}

TEST(RecordCodec, ListsKeepOrder) {
  // Out of order and with an empty text in the middle, so a writer that sorted or dropped elements
  // would fail.
  std::vector<std::string> texts = {"b", "", "a"};
  Bytes out;
  write_record_list(out, texts, [](Bytes& o, const std::string& s) { write_record_text(o, s); });
  EXPECT_EQ(out, B({3, 1, 'b', 0, 1, 'a'}));
  RecordReader r(out, LABEL);
  EXPECT_EQ(*read_record_list(r, read_record_text), texts);
}

}  // namespace
}  // namespace trov::codec
