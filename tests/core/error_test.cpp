/*
 * Builds CoreError values and checks the text, cause and propagation a caller sees. Two small
 * functions chain CoreResult values through TROV_TRY, so an error raised in the inner call must
 * come out of the outer one unchanged.
 */
#include <gtest/gtest.h>

#include "core/error.h"

namespace trov {
namespace {

Hash hash_from(const char* hex) { return *hash::parse_hex(hex); }

TEST(CoreError, DisplayTexts) {
  Hash h = hash_from("0f3a9c21d7be000000000000000000000000000000000000000000000000abcd");
  EXPECT_EQ(CoreError::missing("tree", h).display(), "missing tree 0f3a9c21d7be");
  // An empty list still gives the prefix with its trailing space.
  EXPECT_EQ(CoreError::missing_deps({}).display(), "graph change needs changes that are not applied: ");
  EXPECT_EQ(CoreError::missing_deps({h, ZERO_HASH}).display(),
            "graph change needs changes that are not applied: 0f3a9c21d7be, 000000000000");
  EXPECT_EQ(CoreError::invalid("").display(), "");
  EXPECT_EQ(CoreError::corrupt("truncated object frame").display(), "truncated object frame");
}

TEST(CoreError, StoreIsTransparent) {
  auto root = make_boxed_error("disk gone");
  auto e = CoreError::store(make_boxed_error("write failed", root));
  EXPECT_EQ(e.display(), "write failed");
  // The cause is the level below the wrapped error, not the wrapped error itself.
  EXPECT_EQ(e.cause(), root);
  EXPECT_EQ(CoreError::invalid("x").cause(), nullptr);
}

CoreResult<int> half(int v) {
  if (v % 2) return std::unexpected(CoreError::invalid("odd"));
  return v / 2;
}
CoreResult<int> quarter(int v) {
  // For 6, half gives 3 and the second half fails with "odd"; 8 gives 4, then 2.
  int h = TROV_TRY(half(v));
  return TROV_TRY(half(h));
}

TEST(CoreError, TryPropagates) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().display(), "odd");
}

}  // namespace
}  // namespace trov
