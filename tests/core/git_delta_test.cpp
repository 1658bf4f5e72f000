/*
 * Encodes a target against a base and applies the delta to get the target back, then feeds
 * hand-written deltas to the decoder. A delta starts with the base size and the target size as
 * varints, followed by copy and insert instructions. The tests cover size as well as content,
 * since a delta made of inserts alone would also round-trip.
 */
#include "core/git_delta.h"

#include <gtest/gtest.h>

#include <random>

namespace trov {
namespace {

Bytes random_bytes(size_t n, uint32_t seed) {
  // The fixed seed gives the same bytes on each run, so the size limits below cannot fail by
  // chance.
  std::mt19937 rng(seed);
  Bytes b(n, '\0');
  for (auto& c : b) c = char(rng());
  return b;
}

TEST(GitDelta, RoundTripsEditsAndShrinksSimilarContent) {
  Bytes base = random_bytes(100000, 1);
  struct Case {
    const char* name;
    Bytes target;
  };
  Bytes middle = base;
  middle.insert(50000, "inserted text");
  // Eight bytes replace three, which shifts the rest of the base by five; matching by equal
  // offsets would find nothing.
  Bytes front = "new head" + base.substr(3);
  Bytes moved = base.substr(60000) + base.substr(0, 60000);
  std::vector<Case> cases = {
      {"same", base}, {"middle insert", middle}, {"front change", front}, {"moved halves", moved},
      {"empty", ""},  {"unrelated", random_bytes(3000, 2)},  {"short", "abc"},
  };
  for (const auto& c : cases) {
    auto d = gitdelta::encode(base, c.target);
    ASSERT_TRUE(d) << c.name;
    auto back = gitdelta::apply(base, *d);
    ASSERT_TRUE(back) << c.name << ": " << back.error().display();
    EXPECT_EQ(*back, c.target) << c.name;
  }
  EXPECT_LT(gitdelta::encode(base, middle)->size(), 100u);
  // The moved target is the last 40000 bytes and then the first 60000, so two copies can describe
  // it.
  EXPECT_LT(gitdelta::encode(base, moved)->size(), 100u);
}

TEST(GitDelta, EmptyAndShortBasesHaveNoIndex) {
  for (Bytes base : {Bytes(), Bytes("0123456789abcde")}) {
    Bytes target = "some target bytes that are longer than a block";
    auto d = gitdelta::encode(base, target);
    ASSERT_TRUE(d);
    EXPECT_EQ(*gitdelta::apply(base, *d), target);
  }
}

TEST(GitDelta, CopyOfExactly65536UsesItsThirdSizeByte) {
  Bytes base = random_bytes(65536, 3);
  // 65536 is 0x010000: its two low size bytes are zero and are left out, as is the zero offset.
  auto d = gitdelta::encode(base, base);
  ASSERT_TRUE(d);
  // Sizes (3 bytes each: 65536 = 0x80 0x80 0x04), then one copy: opcode with
  // only the third size byte (0x80 | 0x40), the byte 1.
  EXPECT_EQ(*d, Bytes("\x80\x80\x04\x80\x80\x04\xc0\x01", 8));
  // The size-0 shortcut reads as 65536 too.
  EXPECT_EQ(*gitdelta::apply(base, Bytes("\x80\x80\x04\x80\x80\x04\x80", 7)), base);
}

TEST(GitDelta, MalformedDeltasFailWithTheirOwnText) {
  Bytes base = "0123456789";
  struct Case {
    Bytes delta;
    const char* message;
  };
  // The base has 10 bytes, hence the leading 0x0a. In the copy past the base, 0x91 announces one
  // offset byte and one size byte: 8 + 5 = 13, beyond 10. The insert of "xyz" adds 3 bytes where
  // the header allows 2. The literal before "ab" is split because a hex escape would otherwise
  // swallow those letters.
  std::vector<Case> cases = {
      {Bytes(), "a truncated delta header"},
      {Bytes("\x80", 1), "a truncated delta header"},
      {Bytes("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", 10), "a delta header size is too large"},
      {Bytes("\x05\x03", 2), "a delta for a base of another size"},
      {Bytes("\x0a\x03\x91", 3), "a truncated delta copy"},
      {Bytes("\x0a\x03\x05" "ab", 5), "a truncated delta insert"},
      {Bytes("\x0a\x03\x00", 3), "a delta with a reserved instruction"},
      {Bytes("\x0a\x03\x91\x08\x05", 5), "a delta copies past its base"},
      {Bytes("\x0a\x02\x03xyz", 6), "a delta builds more than its header says"},
      {Bytes("\x0a\x05\x02xy", 5), "a delta builds 2 bytes, its header says 5"},
  };
  for (const auto& c : cases) {
    auto r = gitdelta::apply(base, c.delta);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().display(), c.message);
  }
}

}  // namespace
}  // namespace trov
