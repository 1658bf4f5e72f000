/*
 * Checks that the sign-in guard turns away the anonymous caller with a 401 and a hint to log in,
 * and lets a read-only user through.
 */
#include "server/store/guards.h"

#include <gtest/gtest.h>

namespace trov {
namespace {

TEST(CallerGuards, OnlyASignedInUserPasses) {
  auto anon = api::anonymous_caller();
  EXPECT_EQ(anon.user, "anonymous");
  EXPECT_EQ(anon.user_id, 0);
  auto r = api::require_signed_in(anon);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(r.error().error, "unauthorized");
  EXPECT_EQ(r.error().message, "this needs a signed-in user");
  EXPECT_EQ(r.error().hint, std::optional<std::string>("run `trov login <url>`"));
  db::Caller reader = anon;
  // The name stays "anonymous", so the guard does not go by it.
  reader.user_id = 4;
  reader.scope = Role::Read;
  EXPECT_TRUE(api::require_signed_in(reader));
}

}  // namespace
}  // namespace trov
