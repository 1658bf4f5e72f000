/*
 * Checks the binary form of log records: a format byte, a tag byte, then the fields packed one
 * after another up to the last byte. samples() feeds the round-trip test and the test that cuts or
 * extends records, while decode_err bundles what each expected failure must show: no value, the
 * Corrupt kind and an exact message. Other tests spell out bytes by hand, which pins the layout
 * itself, since a round trip would still pass if encoder and decoder changed together.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/log_record.h"

namespace trov::codec {
namespace {

// Taking ints lets a list hold values above 0x7F, such as 0xAC, next to character literals without
// a narrowing error.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<char>(x));
  return b;
}

// The bytes count up from v, so uuid(0x40) holds 0x40 to 0x4F and a reordered or shifted read
// shows up in a comparison.
Uuid uuid(uint8_t v) {
  Uuid u;
  for (size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(v + i);
  return u;
}

Hash hash_of(uint8_t v) {
  Hash h;
  h.bytes.fill(v);
  return h;
}

std::string decode_err(BytesView in) {
  auto r = decode_log_record(in);
  EXPECT_FALSE(r.has_value());
  // A value has no error to read, so return early; "<ok>" matches no expected message and the
  // caller's comparison fails as well.
  if (r) return "<ok>";
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Corrupt);
  return r.error().display();
}

// One record of every kind, with every optional present in some record and
// absent in another.
std::vector<LogRecord> samples() {
  // f1 and f2 have opposite flags, and only f1 has the optional hash, so swapped flags or a lost
  // option break equality.
  const FileRef f1{hash_of(1), true, false, hash_of(2)};
  const FileRef f2{hash_of(3), false, true, std::nullopt};
  std::vector<LogRecord> out;
  // The explicit length of 6 keeps the zero byte and what follows it; without it the literal would
  // end after the first byte.
  out.push_back(PackWritten{"pack-1", {Bytes("\xFF\x00pack", 6)}, {"idx"}, {""}, 300});
  out.push_back(VersionAdded{uuid(1), uuid(2), 3, 2, true, 41, uuid(3), std::nullopt, "team", "Title \xE2\x9C\x93",
                             "desc", "", false, -5, 7, "2026-03-01T09:05:07Z", hash_of(4), hash_of(5), std::nullopt,
                             {hash_of(6)}});
  // A default record covers the empty and absent form of the fields filled in above.
  out.push_back(VersionAdded{});
  out.push_back(ProjectionSet{uuid(4), 9, 100, hash_of(7), true, 99, {}});
  out.push_back(AttestationAdded{std::nullopt, VersionRef{uuid(5), 2}, "ci", 1, 1, true, "ok", "sig", std::nullopt,
                                 "2026-03-01T09:05:07Z", ""});
  out.push_back(AttestationAdded{uuid(6), RevisionTarget{12}, "lint", 2, -3, false, "", std::nullopt, "SHA256:abc",
                                 "t", "details here"});
  // The numbers take in both ends of the signed 64-bit range, and the second file entry lacks its
  // last part.
  out.push_back(Landed{uuid(7), 12, {{uuid(8), 1}, {uuid(9), 4}}, 1, 2, {-1, 0, INT64_MAX, INT64_MIN}, "a", "b",
                       {{"x/y", LandFile{f1, {"\x01\x02"}}, LandFile{f2, {""}}}, {"gone", LandFile{f2, {}}, std::nullopt}},
                       {"\xFE"}, {""}, hash_of(8)});
  out.push_back(Reserved6{5, {{uuid(1), 1, uuid(2), 2, "t"}}, {}});
  out.push_back(Archived{{uuid(10), 3, 4, "2026-01-01T00:00:00Z"}});
  out.push_back(Reserved8{{uuid(11), -1, -2, "at"}});
  // The topic is an optional inside an optional. Here the outer one is present and the inner one
  // empty, which must not read back as an absent topic.
  out.push_back(ChangesetEdited{uuid(12), "new title", std::nullopt, std::optional<Uuid>{}, "ns", true,
                                std::nullopt, true, 6, 7, "u"});
  out.push_back(ChangesetEdited{uuid(13), std::nullopt, "d", uuid(14), std::nullopt, std::nullopt, false, false, 0, 0,
                                ""});
  out.push_back(RefSet{"v1.0", "tag", std::nullopt, 7, "sig", "fp", 1, 1, "c"});
  out.push_back(RefSet{"main", "branch", 7, std::nullopt, std::nullopt, std::nullopt, 1, 1, "c"});
  out.push_back(Reserved11{uuid(15), 1, 2, 3, UINT64_MAX, "t", {uuid(1), uuid(2)}, {{"e", 1, 2}}, 3, 4, "s", hash_of(9)});
  out.push_back(TopicSaved{uuid(16), "topic", "about", true, 1, 2, "c"});
  out.push_back(Reserved13{{"a", "", "c"}, {hash_of(10)}});
  out.push_back(StackSet{{uuid(17), uuid(18)}, "stack", 1, 2, "u"});
  out.push_back(TopicAfterSet{uuid(19), {}, 1, 2, "c"});
  out.push_back(TopicAttested{std::nullopt, uuid(20), "ci", true, "n",
                              {{uuid(21), 1, "s", std::nullopt}, {uuid(22), 2, std::nullopt, "fp"}}, 1, 2, "c", ""});
  out.push_back(TopicAttested{uuid(23), uuid(24), "ci", false, "", {}, 1, 2, "c", "why"});
  return out;
}

TEST(LogRecord, EveryKindRoundTrips) {
  std::set<size_t> kinds;
  for (const LogRecord& rec : samples()) {
    kinds.insert(rec.index());
    Bytes bytes = encode_log_record(rec);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 1);
    EXPECT_EQ(static_cast<uint8_t>(bytes[1]), log_record_tag(rec));
    auto back = decode_log_record(bytes);
    // The streamed text is evaluated only on failure, so error() is not called on a decoded value.
    ASSERT_TRUE(back.has_value()) << int(bytes[1]) << ": " << back.error().display();
    EXPECT_EQ(*back, rec) << "tag " << int(bytes[1]);
    // Equal records are not enough: encoding the decoded record must also give the same bytes.
    EXPECT_EQ(encode_log_record(*back), bytes);
  }
  // A kind added to the variant fails here until samples() has a record of it.
  EXPECT_EQ(kinds.size(), std::variant_size_v<LogRecord>);
}

TEST(LogRecord, CutOrExtendedRecordsFail) {
  for (const LogRecord& rec : samples()) {
    Bytes bytes = encode_log_record(rec);
    // Tries each proper prefix, from no bytes to one byte short. The message depends on where the
    // cut falls, so only its start is compared.
    for (size_t n = 0; n < bytes.size(); ++n) {
      auto r = decode_log_record(BytesView(bytes).substr(0, n));
      ASSERT_FALSE(r.has_value()) << "tag " << int(bytes[1]) << " cut at " << n;
      EXPECT_EQ(r.error().display().rfind("log record: ", 0), 0u);
    }
    EXPECT_EQ(decode_err(bytes + B({0})), "log record: trailing bytes");
  }
}

TEST(LogRecord, HeaderFailures) {
  struct Case {
    Bytes in;
    const char* text;
  };
  // The format is judged before the tag is read, so a lone 0x02 is an unknown format and not a
  // truncated record. The last case has a valid header but no fields.
  const Case cases[] = {
      {B({}), "log record: truncated"},
      {B({0x01}), "log record: truncated"},
      {B({0x02}), "log record: unknown format 2"},
      {B({0x00, 0x01}), "log record: unknown format 0"},
      {B({0x01, 0x00}), "log record: unknown record tag 0"},
      {B({0x01, 0x13}), "log record: unknown record tag 19"},
      {B({0x01, 0xFF, 0x00}), "log record: unknown record tag 255"},
      {B({0x01, 0x07}), "log record: truncated"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_err(c.in), c.text);
}

TEST(LogRecord, KnownLayout) {
  // Archived: format, tag 7, the UUID, user and persona as zigzag, the time.
  Bytes bytes = encode_log_record(Archived{{uuid(0x40), -1, 1, "at"}});
  Bytes uuid_bytes(reinterpret_cast<const char*>(uuid(0x40).bytes.data()), 16);
  // Zigzag maps -1 to 1 and 1 to 2, giving 0x01 and 0x02; the next 0x02 is the length of "at".
  EXPECT_EQ(bytes, B({1, 7}) + uuid_bytes + B({0x01, 0x02, 0x02, 'a', 't'}));

  // RefSet deleting a ref: absent options are single zero bytes.
  Bytes ref = encode_log_record(RefSet{"r", "k", 300, std::nullopt, std::nullopt, std::nullopt, 0, 0, ""});
  // 300 is a varint of two bytes: its low seven bits, 0x2C, with the continuation bit make 0xAC,
  // and 300 >> 7 leaves 2. The 1 before it marks the option as present. Of the six closing zeros,
  // three are absent options, two are numbers and one is the length of the empty text.
  EXPECT_EQ(ref, B({1, 10, 1, 'r', 1, 'k', 1, 0xAC, 0x02, 0, 0, 0, 0, 0, 0}));
}

TEST(LogRecord, DetailedTags) {
  // The tag depends on the details: empty ones give tag 4, others give tag 17 with the text added
  // after the last field of tag 4.
  AttestationAdded a{std::nullopt, RevisionTarget{1}, "k", 0, 0, true, "", std::nullopt, std::nullopt, "c", ""};
  Bytes plain = encode_log_record(a);
  EXPECT_EQ(static_cast<uint8_t>(plain[1]), 4);
  a.details = "more";
  Bytes detailed = encode_log_record(a);
  EXPECT_EQ(static_cast<uint8_t>(detailed[1]), 17);
  // The fields shared by both tags must have the same bytes, so the two forms differ only in the
  // tag and the tail.
  EXPECT_EQ(detailed.substr(2, plain.size() - 2), plain.substr(2));
  EXPECT_EQ(detailed.substr(plain.size()), B({4, 'm', 'o', 'r', 'e'}));

  // Tag 17 with empty details reads back as empty details and is written again under tag 4.
  Bytes empty17 = plain;
  empty17[1] = 17;
  empty17 += B({0});
  auto back = decode_log_record(empty17);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<AttestationAdded>(*back).details, "");
  EXPECT_EQ(encode_log_record(*back), plain);
  // Tag 17 without its details text is cut short.
  Bytes no_details = plain;
  no_details[1] = 17;
  EXPECT_EQ(decode_err(no_details), "log record: truncated");

  // Topic attestations follow the same scheme, with tag 16 for empty details and 18 otherwise.
  TopicAttested t{std::nullopt, uuid(1), "k", true, "", {}, 0, 0, "c", ""};
  Bytes t16 = encode_log_record(t);
  EXPECT_EQ(static_cast<uint8_t>(t16[1]), 16);
  Bytes t18 = t16;
  t18[1] = 18;
  t18 += B({0});
  auto tb = decode_log_record(t18);
  ASSERT_TRUE(tb.has_value());
  EXPECT_EQ(encode_log_record(*tb), t16);
  t.details = "d";
  EXPECT_EQ(static_cast<uint8_t>(encode_log_record(t)[1]), 18);
}

TEST(LogRecord, FieldFailures) {
  // An attestation target byte of 2.
  Bytes bad_target = B({1, 4, 0, 2});
  EXPECT_EQ(decode_err(bad_target), "log record: unknown attestation target 2");

  // Pack bytes are raw; a title is text.
  PackWritten p{"n", {"\xFF\xFE"}, {"\xC0"}, {"\x80"}, 1};
  EXPECT_TRUE(decode_log_record(encode_log_record(p)).has_value());
  VersionAdded v;
  v.title = "ok";
  Bytes vb = encode_log_record(v);
  // Finds the title by its length byte and text. Only the first letter is replaced, so the length
  // still fits and the UTF-8 check is what fails.
  size_t at = vb.find("\x02ok");
  ASSERT_NE(at, Bytes::npos);
  vb[at + 1] = '\xFF';
  EXPECT_EQ(decode_err(vb), "log record: not UTF-8");

  struct Case {
    Bytes in;
    const char* text;
  };
  Bytes u(16, 'u');
  // The number cases sit right at the limits. 0x80 four times and then 0x10 is 16 << 28, or 2^32,
  // one above the largest 32-bit value. A count of 127 exceeds the 16 bytes left, while a count of
  // 2 passes with 19 left and fails inside the second UUID. Ten bytes that all have the
  // continuation bit leave a 64-bit varint without an end.
  const Case cases[] = {
      // TopicSaved with a bool byte of 2.
      {B({1, 12}) + u + B({0, 0, 2}), "log record: bad bool 2"},
      // VersionAdded whose reserved_id presence byte is 3.
      {B({1, 2, 3}), "log record: bad option 3"},
      // ProjectionSet whose version is above 32 bits.
      {B({1, 3}) + u + B({0x80, 0x80, 0x80, 0x80, 0x10}), "log record: number out of range"},
      // StackSet with a count past the end, and with a UUID cut short.
      {B({1, 14, 0x7F}) + u, "log record: count past the end"},
      {B({1, 14, 0x02}) + u + B({1, 2, 3}), "log record: truncated"},
      // Reserved13 with a bad varint count.
      {B({1, 13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "log record: bad varint"},
      // Landed with a file entry whose flags byte is 8.
      {B({1, 5, 0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 'p', 1}) + Bytes(32, 'b') + B({8}), "log record: unknown file flags"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_err(c.in), c.text) << c.text;
}

TEST(LogRecord, TopicEditForms) {
  auto edited = [](Bytes topic) {
    // Title and description are absent, the topic bytes come from the caller, and each of the
    // seven fields after them is a single zero byte.
    Bytes b = B({1, 9}) + Bytes(16, 'c') + B({0, 0}) + topic + B({0, 0, 0, 0, 0, 0, 0});
    auto r = decode_log_record(b);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r ? std::get<ChangesetEdited>(*r).topic : std::nullopt;
  };
  EXPECT_EQ(edited(B({0})), std::nullopt);
  // The type is spelled out because a bare nullopt would mean an absent outer option, which is the
  // case above.
  EXPECT_EQ(edited(B({1, 0})), std::optional<std::optional<Uuid>>(std::optional<Uuid>{}));
  Uuid id;
  id.bytes.fill('t');
  EXPECT_EQ(edited(B({1, 1}) + Bytes(16, 't')), std::optional<std::optional<Uuid>>(id));
}

}  // namespace
}  // namespace trov::codec
