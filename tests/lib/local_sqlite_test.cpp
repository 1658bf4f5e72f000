#include <gtest/gtest.h>

#include "core/sqlite.h"
#include "tests/lib/local_fixture.h"

namespace trov {
namespace {

TEST(LocalSqlite, CacheTransactionsAndErrors) {
  testing_local::TempDir tmp;
  auto conn = *sqlite::Connection::open(tmp.path() / "t.db");
  ASSERT_TRUE(conn.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB)"));
  {
    auto a = *conn.cached("INSERT INTO t VALUES (?1, ?2)");
    ASSERT_TRUE(a->bind_text(1, "a"));
    ASSERT_TRUE(a->bind_blob(2, std::string_view("\0x", 2)));
    ASSERT_TRUE(a->run());
  }
  {
    // The same statement again, binds cleared: v is NULL.
    auto b = *conn.cached("INSERT INTO t VALUES (?1, ?2)");
    ASSERT_TRUE(b->bind_text(1, "b"));
    ASSERT_TRUE(b->run());
  }
  {
    auto sel = *conn.prepare("SELECT v FROM t ORDER BY k");
    ASSERT_TRUE(*sel.step());
    EXPECT_EQ(sel.column_blob(0), std::string_view("\0x", 2));
    ASSERT_TRUE(*sel.step());
    EXPECT_EQ(sel.column_type(0), sqlite::ColumnType::Null);
    EXPECT_FALSE(*sel.step());
  }
  {
    auto txn = *sqlite::Transaction::begin(conn);
    ASSERT_TRUE(conn.exec("DELETE FROM t"));
    EXPECT_FALSE(conn.autocommit());
  }  // dropped: rolled back
  EXPECT_TRUE(conn.autocommit());
  EXPECT_EQ(testing_local::query_int(conn, "SELECT count(*) FROM t"), 2);
  {
    auto txn = *sqlite::Transaction::begin(conn, false);
    ASSERT_TRUE(conn.exec("DELETE FROM t WHERE k = 'b'"));
    ASSERT_TRUE(txn.commit());
  }
  EXPECT_EQ(testing_local::query_int(conn, "SELECT count(*) FROM t"), 1);

  auto dup = *conn.cached("INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(dup->bind_text(1, "a"));
  auto r = dup->run();
  ASSERT_FALSE(r);
  // The local store sees SQLite failures as the client error's store kind.
  client::Error e = r.error();
  EXPECT_EQ(e.kind(), client::Error::Kind::Store);
  EXPECT_EQ(e.sqlite_code() & 0xff, 19);  // SQLITE_CONSTRAINT
  EXPECT_NE(e.display().find("UNIQUE"), std::string::npos) << e.display();
  EXPECT_FALSE(conn.prepare("SELEC nonsense"));
}

}  // namespace
}  // namespace trov
