/*
 * Pins the byte form of changeset records from both directions: known records must encode to exact
 * bytes, and damaged bytes must fail with an exact message and the Corrupt kind. The inputs are
 * built by hand as "tcr1", a change count, the changes, a conflict count and the conflicts. A
 * change is a flags byte and a path, followed by just the parts its flags announce. The last test
 * covers record ids, which are taken over the encoded bytes.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

#include "core/changeset_record.h"
#include "core/codec.h"

namespace trov::codec {
namespace {

// Takes ints so that values above 0x7F can be listed without a narrowing error where char is
// signed; the cast keeps the low eight bits.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<char>(x));
  return b;
}

Hash filled(uint8_t v) {
  Hash h;
  h.bytes.fill(v);
  return h;
}

// The view borrows the hash's own storage, so callers copy it into a Bytes before joining it to
// other parts.
BytesView raw(const Hash& h) { return {reinterpret_cast<const char*>(h.bytes.data()), 32}; }

// A decode that wrongly succeeds is reported and returns "<ok>", because error() may only be read
// on a failed result.
std::string decode_err(BytesView in) {
  auto r = decode_changeset_record(in);
  EXPECT_FALSE(r.has_value());
  if (r) return "<ok>";
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Corrupt);
  return r.error().display();
}

TEST(ChangesetRecord, KnownBytes) {
  Hash b = filled(0xB0);
  FileChange add{"a", std::nullopt, FileRef{b, false, false, std::nullopt}, std::nullopt, {}};
  Bytes rec = encode_changeset_record({add}, {});
  // Magic 4, then count 1, flags 0x02 for a new side only, path length 1 and 'a', then 32 hash
  // bytes, file flags 0 and conflict count 0: 4 + 4 + 32 + 2 = 42.
  Bytes expected = Bytes("tcr1") + B({0x01, 0x02, 0x01, 0x61}) + Bytes(raw(b)) + B({0x00, 0x00});
  ASSERT_EQ(rec.size(), 42u);
  EXPECT_EQ(rec, expected);
  EXPECT_EQ(decode_changeset_record(rec)->changes, std::vector<FileChange>{add});

  Bytes empty = encode_changeset_record({}, {});
  EXPECT_EQ(empty, Bytes("tcr1") + B({0, 0}));
  auto e = decode_changeset_record(empty);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->changes.empty() && e->conflicts.empty());
}

TEST(ChangesetRecord, RoundTrip) {
  Hash h1 = filled(1), h2 = filled(2), h3 = filled(3);
  ChangesetRecord rec;
  // Includes a change with neither side and an empty path, and a rename from "", which must come
  // back as present and not as nullopt.
  rec.changes = {
      {"src/main.c", FileRef{h1, true, false, h2}, FileRef{h2, false, true, std::nullopt}, std::nullopt, {h3, h1}},
      {"new/name", std::nullopt, FileRef{h3, false, false, h1}, std::string("old/name"), {}},
      {"old/name", FileRef{h3, false, false, std::nullopt}, std::nullopt, std::nullopt, {}},
      {"", std::nullopt, std::nullopt, std::nullopt, {}},
      {"caf\xC3\xA9", FileRef{h1, true, true, h1}, FileRef{h1, true, true, h1}, std::string(""), {h2}},
  };
  rec.conflicts = {{"src/main.c", "2 conflicting edits", {h1, h2}}, {"x", "", {}}};
  Bytes bytes = rec.encode();
  auto back = decode_changeset_record(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, rec);
  EXPECT_EQ(back->encode(), bytes);
}

TEST(ChangesetRecord, DecodeFailures) {
  Bytes head = Bytes("tcr1");
  Bytes one_change = head + B({0x01, 0x00, 0x01, 'p'});  // flags 0, path "p"
  struct Case {
    Bytes in;
    const char* text;
  };
  // A count is held against the bytes left, one byte per element at least. So 5 with one byte left
  // fails at once, while two ids with 34 bytes left pass that check and run out inside the second
  // id.
  const Case cases[] = {
      {Bytes("tcr"), "changeset record: truncated"},
      {Bytes("tcr2"), "changeset record: not a changeset record"},
      {Bytes("tcr2") + B({0, 0}), "changeset record: not a changeset record"},
      {head, "changeset record: truncated"},
      {head + B({0x00}), "changeset record: truncated"},
      {head + B({0x00, 0x00, 0x00}), "changeset record: trailing bytes"},
      {head + B({0x05, 0x00}), "changeset record: count past the end"},
      {head + B({0x80}), "changeset record: truncated"},
      {head + B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}), "changeset record: bad varint"},
      {head + B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), "changeset record: count past the end"},
      {head + B({0x01, 0x10, 0x00, 0x00}), "changeset record: unknown change flags"},
      {head + B({0x01, 0x00, 0x01, 0xFF, 0x00}), "changeset record: not UTF-8"},
      {head + B({0x01, 0x01, 0x01, 'p'}) + Bytes(32, 'b') + B({0x08, 0x00}), "changeset record: unknown file flags"},
      {head + B({0x01, 0x02, 0x01, 'p'}) + Bytes(20, 'b'), "changeset record: truncated"},
      {head + B({0x01, 0x08, 0x01, 'p', 0x02}) + Bytes(33, 'o') + B({0x00}), "changeset record: truncated"},
      {one_change, "changeset record: truncated"},  // the conflict count is missing
      {one_change + B({0x01, 0x01, 'c', 0x01, 'r', 0x01}) + Bytes(31, 't'), "changeset record: truncated"},
      {one_change + B({0x01, 0x01, 'c', 0x01, 0xC3, 0x00}), "changeset record: not UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_err(c.in), c.text) << c.text;
}

// A damaged count reserves no room for changes that are not there: under an
// address-space limit far below the count times a change's size, the record
// still fails on its first bad change instead of running out of memory.
TEST(ChangesetRecordDeathTest, DamagedCountReservesOnlyWhatIsThere) {
  // Exactly n bytes follow the count: three for one good change, then n - 3 of 0xFF. The count
  // therefore passes the check against the bytes left, and the second change fails on its flags.
  constexpr uint64_t n = 16u << 20;
  Bytes in = Bytes("tcr1");
  write_record_varint(in, n);
  in += B({0x00, 0x01, 'p'});
  in += Bytes(n - 3, '\xFF');
  // Runs in the death test's child process, so the lowered limit never reaches the other tests.
  // The exit code carries the verdict back.
  auto decode_in_1_gib = [&] {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 1u << 30;
    setrlimit(RLIMIT_AS, &limit);
    auto r = decode_changeset_record(in);
    std::exit(!r && r.error().display() == "changeset record: unknown change flags" ? 0 : 1);
  };
  EXPECT_EXIT(decode_in_1_gib(), ::testing::ExitedWithCode(0), "");
}

TEST(ChangesetRecord, AllFlagsAndEmptyOps) {
  Hash h = filled(9);
  // Flags 0x0F announce, in this order, the old file, the new file, the former path and the ops.
  // The new file's own flags are 0x04, so a graph hash follows them.
  Bytes all = Bytes("tcr1") + B({0x01, 0x0F, 0x01, 'p'}) + Bytes(raw(h)) + B({0x00}) + Bytes(raw(h)) + B({0x04}) +
              Bytes(raw(h)) + B({0x01, 'q', 0x01}) + Bytes(raw(h)) + B({0x00});
  auto rec = decode_changeset_record(all);
  ASSERT_TRUE(rec.has_value()) << rec.error().display();
  const FileChange& c = rec->changes.at(0);
  EXPECT_EQ(c.old, (FileRef{h, false, false, std::nullopt}));
  EXPECT_EQ(c.new_, (FileRef{h, false, false, h}));
  EXPECT_EQ(c.renamed_from, "q");
  EXPECT_EQ(c.ops, std::vector<Hash>{h});
  EXPECT_EQ(rec->encode(), all);

  // Bit 3 with an empty list reads as no ops; writing it again clears the bit.
  Bytes empty_ops = Bytes("tcr1") + B({0x01, 0x08, 0x01, 'p', 0x00, 0x00});
  auto r2 = decode_changeset_record(empty_ops);
  ASSERT_TRUE(r2.has_value());
  EXPECT_TRUE(r2->changes.at(0).ops.empty());
  Bytes again = r2->encode();
  EXPECT_EQ(again, Bytes("tcr1") + B({0x01, 0x00, 0x01, 'p', 0x00}));
  // Ids follow the bytes and not their meaning, so two spellings of the same change get different
  // ids.
  EXPECT_NE(record_id(again), record_id(empty_ops));
}

TEST(ChangesetRecord, RecordId) {
  hash::Sha256 s;
  // The length is given because one measured from the literal would stop at the NUL and hash 11
  // bytes, not 12.
  s.update(BytesView("trov-record\0", 12));
  EXPECT_EQ(record_id(""), s.finish());
  Bytes rec = encode_changeset_record({}, {});
  EXPECT_EQ(record_id(rec), hash::blob_id(Bytes("trov-record", 11) + Bytes(1, '\0') + rec));
  Bytes other = rec;
  // Byte 5 of the six-byte empty record is its conflict count.
  other[5] = 1;
  EXPECT_NE(record_id(rec), record_id(other));
}

}  // namespace
}  // namespace trov::codec
