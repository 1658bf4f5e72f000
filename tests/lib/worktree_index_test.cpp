/*
 * Checks the byte format of the index through index_file_bytes, read_index and convert_index: a
 * base map and a stat cache go out as one byte string and must come back equal. The bytes are an
 * eight byte mark, a base flag, a 32 byte base id, a 32 bit entry count, the entries by path, and
 * a SHA-256 digest of all before it. Tests of bad order or bad flags build the bytes by hand and
 * digest them afresh, so that the digest is not what fails.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/hash.h"
#include "lib/worktree/index.h"

namespace trov::worktree {
namespace {

Hash h(uint8_t c) {
  Hash x;
  x.bytes.fill(c);
  return x;
}

TEST(WorktreeIndex, EmptyIndexIs77BytesAndCheckedByItsDigest) {
  Bytes b = index_file_bytes(std::nullopt, {}, {});
  // 8 of mark, 1 of base flag, 32 of base id and 4 of count make 45, and the digest adds 32. The
  // base id keeps its room even when there is none.
  ASSERT_EQ(b.size(), 77u);
  EXPECT_EQ(b.substr(0, 8), "TROVIDX1");
  EXPECT_EQ(b.substr(45, 32), Bytes(reinterpret_cast<const char*>(hash::sha256(b.substr(0, 45)).bytes.data()), 32));
  auto c = read_index(b);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->base_id);
  EXPECT_FALSE(read_index(b.substr(0, 76)));
  Bytes altered = b;
  // The length stays 77 here, so the refusal comes from comparing digests and not from a short
  // file.
  altered.back() ^= 1;
  EXPECT_FALSE(read_index(altered));
}

TEST(WorktreeIndex, UneditedFileSharesItsBlob) {
  FileMap base{{"a", FileRef{h(7)}}};
  StatCache stat{{"a", IndexEntry{h(7), 5, 1234, false, false}}};
  Bytes b = index_file_bytes(h(9), base, stat);
  // The one entry adds 54 bytes to the empty 77: 4 of path length, 1 of path, 1 of flags, 32 of
  // blob and 16 of size and time. Both maps hold h(7), which is written once; a second copy would
  // give 163.
  ASSERT_EQ(b.size(), 131u);
  // The literal is split so that the letter a is not taken as a further hex digit of the escape
  // before it, and the length is given because of the zero bytes.
  EXPECT_EQ(b.substr(45, 6), Bytes("\x01\x00\x00\x00" "a" "\x91", 6));
  auto c = read_index(b);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->base_id, h(9));
  EXPECT_EQ(c->base, base);
  EXPECT_EQ(c->stat, stat);
}

TEST(WorktreeIndex, RoundTripsMixedEntries) {
  // a/b has a different blob in each map, l the same blob in both, gone a base part only and new a
  // stat part only.
  FileMap base{{"a/b", FileRef{h(1), true, false, h(2)}}, {"gone", FileRef{h(3)}}, {"l", FileRef{h(4), false, true}}};
  StatCache stat{{"a/b", IndexEntry{h(5), 1, 2, true, false}},
                 {"l", IndexEntry{h(4), 3, 4, false, true}},
                 {"new", IndexEntry{h(6), 7, 8, false, false}}};
  Bytes file = index_file_bytes(std::nullopt, base, stat);
  StoredBase stored;
  auto c = read_index(file, &stored);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->base, base);
  EXPECT_EQ(c->stat, stat);
  // The snapshot holds the base entries, and nothing once a file fails.
  EXPECT_TRUE(stored.same_as(base));
  EXPECT_FALSE(read_index(file.substr(0, file.size() - 1), &stored));
  EXPECT_TRUE(stored.empty());
}

// A long index is written in runs on several threads: it reads back whole,
// in order, with entries of either map or both at the seams between runs,
// whichever map is the longer.
TEST(WorktreeIndex, ALongIndexRoundTripsAcrossTheRunsItIsWrittenIn) {
  for (bool stat_longer : {true, false}) {
    SCOPED_TRACE(stat_longer);
    FileMap base;
    StatCache stat;
    for (int i = 0; i < 30000; ++i) {
      const std::string path = fmt::format("d{}/f{:05}", i % 4, i);
      const auto at = static_cast<uint8_t>(i);
      // With stat_longer, path 0 is in both maps, 1 in stat only and 3 in base only; without it, 2
      // is in both, 1 in base only, 6 in stat only and 3 in neither.
      if (stat_longer ? i % 3 == 0 : i % 3 != 0) base[path] = FileRef{h(at), i % 5 == 0, false, std::nullopt};
      if (stat_longer ? i % 3 != 0 || i % 2 == 0 : i % 2 == 0)
        stat[path] = IndexEntry{h(static_cast<uint8_t>(at + 1)), uint64_t(i), 9, false, false};
    }
    auto c = read_index(index_file_bytes(h(7), base, stat));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->base_id, h(7));
    EXPECT_EQ(c->base, base);
    EXPECT_EQ(c->stat, stat);
  }
}

// Builds a file from raw entries to test the reader's order checks.
Bytes raw_index(const std::vector<std::string>& paths) {
  Bytes b = "TROVIDX1";
  b.push_back(0);
  b.append(32, '\0');
  uint32_t n = static_cast<uint32_t>(paths.size());
  b.append(reinterpret_cast<const char*>(&n), 4);
  for (const auto& p : paths) {
    uint32_t l = static_cast<uint32_t>(p.size());
    b.append(reinterpret_cast<const char*>(&l), 4);
    b.append(p);
    // With no flag set the entry has neither a base nor a stat part, so it ends here.
    b.push_back(0);
  }
  Hash d = hash::sha256(b);
  b.append(reinterpret_cast<const char*>(d.bytes.data()), 32);
  return b;
}

TEST(WorktreeIndex, ReaderRefusesBadOrderAndBadEntries) {
  EXPECT_TRUE(read_index(raw_index({"a", "a/b"})));
  // Order is by bytes: '/' is 0x2F and '0' is 0x30, so a/b comes before a0.
  EXPECT_TRUE(read_index(raw_index({"a/b", "a0"})));
  EXPECT_FALSE(read_index(raw_index({"a", "a"})));
  EXPECT_FALSE(read_index(raw_index({"a/b", "a"})));
  EXPECT_FALSE(read_index(raw_index({"\xff"})));

  // Bit 7 without a base part, and a base flag of 2.
  Bytes b = raw_index({"a"});
  b.resize(b.size() - 32);
  // The flags of the only entry are at 45 + 4 of path length + 1 of path = 50. The 16 bytes added
  // next are the size and time of its stat part.
  b[50] = static_cast<char>(0x90);
  b.append(16, '\0');
  Hash d = hash::sha256(b);
  b.append(reinterpret_cast<const char*>(d.bytes.data()), 32);
  EXPECT_FALSE(read_index(b));
  Bytes f = raw_index({});
  f[8] = 2;
  f.resize(45);
  Hash d2 = hash::sha256(f);
  f.append(reinterpret_cast<const char*>(d2.bytes.data()), 32);
  EXPECT_FALSE(read_index(f));
}

TEST(WorktreeIndex, OrderAndUtf8AreCheckedAcrossTheRunsCheckedApart) {
  std::vector<std::string> paths;
  // The zero padding makes the order by bytes the same as the order by number.
  for (int i = 0; i < 9000; ++i) paths.push_back(fmt::format("p{:05}", i));
  ASSERT_TRUE(read_index(raw_index(paths)));
  // Paths are checked by runs of 4096 on several threads: faults at the
  // seams between runs and in the last one.
  const std::vector<std::pair<std::string, std::function<void(std::vector<std::string>&)>>> faults = {
      {"swapped across a seam", [](auto& p) { std::swap(p[4095], p[4096]); }},
      {"the same path on both sides of a seam", [](auto& p) { p[8192] = p[8191]; }},
      {"not UTF-8 in the last run", [](auto& p) { p[8999] = "p\xff"; }},
  };
  for (const auto& [what, fault] : faults) {
    std::vector<std::string> bad = paths;
    fault(bad);
    EXPECT_FALSE(read_index(raw_index(bad))) << what;
  }
}

TEST(WorktreeIndex, ConvertMapsBaseIdAndGraphsOnly) {
  FileMap base{{"a", FileRef{h(1), false, false, h(2)}}};
  StatCache stat{{"a", IndexEntry{h(1), 1, 1, false, false}}};
  Bytes b = index_file_bytes(h(3), base, stat);
  EXPECT_FALSE(convert_index(b, {{h(1), h(8)}}));  // blobs are never mapped
  auto out = convert_index(b, {{h(2), h(9)}, {h(3), h(10)}});
  ASSERT_TRUE(out);
  auto c = read_index(*out);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->base_id, h(10));
  EXPECT_EQ(c->base.at("a").graph, h(9));
  EXPECT_EQ(c->base.at("a").blob, h(1));
  EXPECT_EQ(c->stat, stat);
  // With neither a base id nor a graph in the index there is nothing to map, and no new bytes are
  // given.
  EXPECT_FALSE(convert_index(index_file_bytes(std::nullopt, {{"x", FileRef{h(1)}}}, {}), {{h(5), h(6)}}));
}

}  // namespace
}  // namespace trov::worktree
