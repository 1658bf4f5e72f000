// Row decoders: the column each reports first, lenient readings, and the
// tuple shapes, on both back ends.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server/db/blobs.h"
#include "server/db/changesets.h"
#include "server/db/decoders.h"
#include "server/db/topics.h"
#include "tests/db/db_fixture.h"

namespace trov::db::testing {
namespace {

// Runs literal SELECT rows through the row decoders on both back ends and checks which column is
// reported first, which odd values still decode and what broken JSON turns into. The row helper
// passes the SQL text and a decoder to query_row within one run, so a case needs no table data and
// only has to list its columns in the decoder's order. The last test uses no database; it installs
// and removes the blob reader through which external object bodies are fetched.
class DecoderTest : public DbTest {
 protected:
  template <class F>
  auto row(std::string_view sql, F decoder) {
    return run([&](sql::Conn& c) { return sql::query_row(c, sql, {}, decoder); });
  }
};

TEST_P(DecoderTest, ColumnsAreReadInTheirOrderAndTheFirstBadOneIsNamed) {
  // The scope is read first: a NULL scope is reported before a bad id.
  auto token = row("SELECT 'x', 'l', NULL, NULL, NULL, 't', NULL, NULL, 0",
                   [](const sql::Row& r) { return decode_row_token_info(r, 0); });
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().display(), "column 2: expected text, found NULL");
  // The tip reads its tree before its revision number.
  auto tip = row("SELECT 'bad', NULL, 't'", decode_row_tip);
  ASSERT_FALSE(tip);
  // Columns count from 0. The text 'bad' stands where the number belongs, so an error at column 1
  // shows that the NULL tree was met first.
  EXPECT_EQ(tip.error().column(), 1u);
  auto tuple = row("SELECT 'a', 'b', NULL", decode_row_three_texts);
  ASSERT_FALSE(tuple);
  EXPECT_EQ(tuple.error().display(), "column 2: expected text, found NULL");
  auto few = row("SELECT 'a'", decode_row_two_texts);
  ASSERT_FALSE(few);
  // A row that is too short gives its own error kind, distinct from a NULL in a column that
  // exists.
  EXPECT_EQ(few.error().kind(), sql::DbError::Kind::InvalidColumnIndex);
}

TEST_P(DecoderTest, LenientReadingsStillDecode) {
  auto info = row("SELECT 7, 'l', 'Admin', NULL, NULL, 't', NULL, NULL, 1",
                  [](const sql::Row& r) { return decode_row_token_info(r, 7); });
  ASSERT_TRUE(info) << info.error().display();
  // 'Admin' with a capital is not a known scope, so it reads as Role::Read instead of failing the
  // row or granting more.
  EXPECT_EQ(info->scope, Role::Read);
  // The id in the row, 7, equals the id passed to the decoder, and that marks the token as
  // current.
  EXPECT_TRUE(info->current);
  EXPECT_TRUE(info->revoked);
  auto topic = row("SELECT 'not-a-uuid', 'n', '', 0, 't'", decode_row_topic);
  ASSERT_TRUE(topic);
  // Text that is no UUID gives the nil id; the topic still decodes.
  EXPECT_TRUE(topic->id.is_nil());
  EXPECT_FALSE(topic->land_together);
  auto poll = row("SELECT 'waiting', NULL, 'cli'", decode_row_device_poll);
  ASSERT_TRUE(poll);
  EXPECT_EQ(std::get<1>(*poll), std::nullopt);
  // Integers held as text may have spaces around them or a plus sign.
  auto ints = row("SELECT ' 42 ', '+7'", decode_row_two_ints);
  ASSERT_TRUE(ints) << ints.error().display();
  EXPECT_EQ(*ints, (std::tuple<int64_t, int64_t>{42, 7}));
}

TEST_P(DecoderTest, JsonColumnsNeverFailTheRow) {
  auto ev = row("SELECT 3, 'k', '', '', '{\"a\":1}\n', 't'", decode_row_event_info);
  ASSERT_TRUE(ev) << ev.error().display();
  EXPECT_EQ(json::to_string(ev->detail), R"({"a":1})");
  // A trailing newline was accepted above, but other text after the value spoils it, and the
  // detail becomes null.
  auto bad = row("SELECT 3, 'k', 'u', 'p', '{\"a\":1} x', 't'", decode_row_event_info);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->detail.is_null());
  // Only an array of strings gives paths. Broken JSON, an object, numbers or empty text give an
  // empty list.
  struct Case {
    const char* paths;
    std::vector<std::string> want;
  } cases[] = {{R"(["a","b/c"])", {"a", "b/c"}}, {"[\"a\"]\n", {"a"}}, {R"(["a"] x)", {}},
               {"not json", {}},                 {"[1,2]", {}},             {R"({"a":1})", {}},
               {"", {}}};
  for (const Case& c : cases) {
    auto v = row(fmt::format("SELECT 'v', '{}'", c.paths), decode_row_view_info);
    ASSERT_TRUE(v) << c.paths;
    EXPECT_EQ(v->second, c.want) << c.paths;
  }
  auto both_null = row("SELECT NULL, NULL", decode_row_view_info);
  ASSERT_FALSE(both_null);
  // Leniency ends at NULL: unlike bad JSON text, a NULL in the paths column does fail the row.
  EXPECT_EQ(both_null.error().column(), 1u);
}

TROV_DB_BOTH_BACKENDS(DecoderTest);

TEST(ObjectBodies, ExternalBodiesNeedABlobStore) {
  // With the external flag off, the inline body comes back and no reader is needed.
  EXPECT_EQ(*no_blob_store_error(1, Hash{}, "data", false), "data");
  auto none = no_blob_store_error(1, Hash{}, "", true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "this blob is in an external blob store, but the server was started without --blobs");
  // The reader answers "far" only for 1, so the check below also shows that the first argument is
  // passed on.
  set_blob_reader([](int64_t p, const Hash&) -> sql::DbResult<Bytes> { return Bytes(p == 1 ? "far" : "?"); });
  EXPECT_EQ(*no_blob_store_error(1, Hash{}, "", true), "far");
  // The reader outlives this test unless it is cleared, and later tests in the process would then
  // find one installed.
  set_blob_reader({});
}

}  // namespace
}  // namespace trov::db::testing
