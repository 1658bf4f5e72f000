/*
 * Runs the same SQL through Conn on SQLite and on PostgreSQL and checks that values, NULLs, row
 * counts and errors come back as expected. Each test starts from the fresh table t that SetUp
 * creates and does its work in a lambda given to run. Inside it, TROV_TRY hands an unexpected
 * error out of the lambda, and the closing ASSERT_TRUE(r) prints it. Calls that are meant to fail
 * are left unwrapped, so that their error can be inspected.
 */
#include <gtest/gtest.h>

#include "server/sql/db.h"
#include "tests/sql/backend.h"

namespace trov::sql {
namespace {

using testing::BackendTest;

class Statements : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the CREATE TABLE would still run.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT NOT NULL, data BYTEA, score BIGINT)");
  }
};
TROV_BOTH_BACKENDS(Statements);

TEST_P(Statements, WritesAndReadsRowsOnBothBackEnds) {
  auto r = run([](Conn& c) -> DbResult<void> {
    // The length 3 is given because the blob holds a zero byte, where a plain C string would end.
    EXPECT_EQ(TROV_TRY(c.execute("INSERT INTO t (id, name, data) VALUES (?1, ?2, ?3)", {1, "ann", blob(BytesView("\x01\x00\xff", 3))})),
              1u);
    EXPECT_EQ(TROV_TRY(c.execute("INSERT INTO t (id, name, score) VALUES (?1, ?2, ?3)", {2, "bob", 7})), 1u);
    // ?3 before ?1, and ?1 used twice.
    EXPECT_EQ(TROV_TRY(c.execute("UPDATE t SET score = ?3 + ?1 WHERE id = ?1 OR name = ?2", {1, "nobody", 40})), 1u);
    EXPECT_EQ(TROV_TRY(c.execute("UPDATE t SET score = 0 WHERE id = 99")), 0u);

    // Row 1 was inserted without a score; the update made it ?3 + ?1 = 40 + 1 = 41.
    EXPECT_EQ(TROV_TRY(query_row(c, "SELECT score FROM t WHERE id = ?1", 1, decode_i64)), 41);
    EXPECT_EQ(TROV_TRY(query_row(c, "SELECT data FROM t WHERE id = ?1", 1, decode_bytes)), Bytes("\x01\x00\xff", 3));
    EXPECT_EQ(TROV_TRY(query_row(c, "SELECT data FROM t WHERE id = ?1", 2, decode_opt_bytes)), std::nullopt);
    EXPECT_EQ(TROV_TRY(query_row(c, "SELECT COUNT(*) FROM t WHERE name LIKE ?1", "A%", decode_i64)), 1)
        << "LIKE matches without regard to case on both back ends";
    EXPECT_EQ(TROV_TRY(query_row(c, "SELECT COUNT(*) FROM t WHERE id > 100", {}, decode_i64)), 0);
    // MAX over no rows still yields one row, holding NULL, so this needs the optional decoder
    // rather than a no-rows check.
    EXPECT_EQ(TROV_TRY(query_row(c, "SELECT MAX(score) FROM t WHERE id > 100", {}, decode_opt_i64)), std::nullopt);
    EXPECT_EQ(TROV_TRY(query_row(c, "INSERT INTO t (id, name) VALUES (?1, ?2) RETURNING id", {3, "cy"}, decode_i64)),
              3);

    auto none = query_row(c, "SELECT name FROM t WHERE id = ?1", 404, decode_text);
    EXPECT_EQ(none.error().kind(), DbError::Kind::QueryReturnedNoRows);
    EXPECT_EQ(none.error().display(), "query returned no rows");
    // Row 2 exists but its data is NULL, so this is a conversion error that names the column, not
    // the no-rows error above.
    auto null_text = query_row(c, "SELECT data FROM t WHERE id = ?1", 2, decode_text);
    EXPECT_EQ(null_text.error().display(), "column 0: expected text, found NULL");

    auto st = TROV_TRY(c.prepare("SELECT id, name FROM t WHERE id >= ?1 ORDER BY id"));
    auto rows = TROV_TRY(st.query_map(2, [](const Row& row) -> DbResult<std::pair<int64_t, std::string>> {
      return std::pair{TROV_TRY(row.get_i64(0)), TROV_TRY(row.get_string(1))};
    }));
    auto all = TROV_TRY(rows.collect());
    EXPECT_EQ(all, (std::vector<std::pair<int64_t, std::string>>{{2, "bob"}, {3, "cy"}}));
    // The prepared statement is run again with new values: row 3 satisfies id >= 3, and nothing
    // satisfies id >= 4.
    EXPECT_TRUE(TROV_TRY(st.exists(3)));
    EXPECT_FALSE(TROV_TRY(st.exists(4)));
    return {};
  });
  ASSERT_TRUE(r) << r.error().display();
}

TEST_P(Statements, FailuresAreValues) {
  auto r = run([&](Conn& c) -> DbResult<void> {
    TROV_TRY(c.execute("INSERT INTO t (id, name) VALUES (?1, ?2)", {1, "ann"}));
    // A failure the caller survives: on PostgreSQL it runs in a savepoint.
    auto dup = c.try_execute("INSERT INTO t (id, name) VALUES (?1, ?2)", {1, "again"});
    EXPECT_FALSE(dup);
    if (pg()) {
      EXPECT_EQ(dup.error().sqlstate(), "23505") << dup.error().display();
    }
    EXPECT_FALSE(is_retryable_pg_error(dup.error()));
    // The transaction goes on.
    EXPECT_EQ(TROV_TRY(c.execute("INSERT INTO t (id, name) VALUES (?1, ?2)", {2, "bob"})), 1u);
    auto bad = c.try_execute("SELEC nonsense");
    EXPECT_FALSE(bad);
    if (pg()) {
      EXPECT_EQ(bad.error().kind(), DbError::Kind::Other);
      EXPECT_NE(bad.error().display().find("(in: SELEC nonsense)"), std::string::npos) << bad.error().display();
    } else {
      EXPECT_EQ(bad.error().kind(), DbError::Kind::Sqlite);
    }
    return {};
  });
  ASSERT_TRUE(r) << r.error().display();
  // A second run sees what the first one left: ann and bob, with no trace of the two failed
  // statements.
  auto n = run([](Conn& c) { return query_row(c, "SELECT COUNT(*) FROM t", {}, decode_i64); });
  EXPECT_EQ(*n, 2);
}

}  // namespace
}  // namespace trov::sql
