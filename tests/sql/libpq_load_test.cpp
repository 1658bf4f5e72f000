/*
 * Loads libpq at run time and checks that an absent library comes back as an error value, while
 * repeated loads share one and the same table.
 */
#include "server/sql/libpq.h"

#include <gtest/gtest.h>

#include "server/sql/pool.h"

namespace trov::sql {
namespace {

TEST(LibPqLoad, AMissingLibraryIsAClientError) {
  auto r = open_libpq("libpq-missing.so.5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "libpq-missing.so.5 could not be loaded: cannot open shared object file: No such file or directory");
  EXPECT_FALSE(r.error().display().empty());
}

TEST(LibPqLoad, OpensOnceAndReadsConnectionStrings) {
  auto a = load_libpq();
  ASSERT_TRUE(a) << a.error().display();
  auto b = load_libpq();
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(&libpq(), *a);
  // A bad connection string is read by the loaded libpq, before any connection.
  auto pool = Pool::create("postgresql://%zz", 1, {});
  // The bad string fails in create itself, so no server is needed here.
  ASSERT_FALSE(pool);
  EXPECT_TRUE(pool.error().display().starts_with("invalid database URL: ")) << pool.error().display();
}

}  // namespace
}  // namespace trov::sql
