/*
 * Builds client errors from several sources and checks their kinds, texts and hints. Context added
 * later goes in front of the text, joined by a colon, while the cause under it stays reachable.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "lib/error.h"

namespace trov {
namespace {

using client::Error;

TEST(ClientError, KindsAndContextChain) {
  Error user = Error::user("no such changeset", "run `trov list`");
  ASSERT_NE(user.user_error(), nullptr);
  EXPECT_EQ(user.user_error()->code, "error");
  EXPECT_EQ(user.user_error()->hint, "run `trov list`");
  EXPECT_FALSE(user.user_error()->detail);

  // Two contexts lie over the errno: the text has three parts, the chain has two entries, and the
  // kind stays Io.
  Error io = Error::io_errno(ENOENT).context("creating /x").context("opening the store");
  EXPECT_EQ(io.kind(), Error::Kind::Io);
  EXPECT_EQ(io.display(), "opening the store: creating /x: " + std::error_code(ENOENT, std::generic_category()).message());
  EXPECT_EQ(io.chain().size(), 2u);

  Error core = CoreError::missing("blob", Hash{});
  EXPECT_EQ(core.kind(), Error::Kind::Core);
  EXPECT_EQ(core.display(), "missing blob 000000000000");
  Error js = json::Error("missing field `id`", 1, 5);
  EXPECT_EQ(js.display(), "missing field `id` at line 1 column 5");
  Error st = Error::store("database is locked", 5);
  EXPECT_EQ(st.sqlite_code(), 5);
  // A context kept on a copy leaves the original alone; the user error
  // stays reachable under any context.
  Error wrapped = user.context("resolving x");
  EXPECT_EQ(user.display(), "no such changeset");
  EXPECT_EQ(wrapped.display(), "resolving x: no such changeset");
  EXPECT_EQ(wrapped.user_error()->message, "no such changeset");

  // For a failed result, with_context does what context does for an error: it keeps the failure
  // and puts the step in front.
  client::Result<int> failed = std::unexpected(Error::other("boom"));
  EXPECT_EQ(client::with_context(failed, "step").error().display(), "step: boom");
}

}  // namespace
}  // namespace trov
