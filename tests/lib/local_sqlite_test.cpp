#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

TEST(LocalSqlite, BlobRangesAreReadInPlace) {
  testing_local::TempDir tmp;
  auto conn = *sqlite::Connection::open(tmp.path() / "t.db");
  ASSERT_TRUE(conn.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)"));
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 4096);
  {
    auto ins = *conn.prepare("INSERT INTO t VALUES (5, ?1)");
    ASSERT_TRUE(ins.bind_blob(1, big));
    ASSERT_TRUE(ins.run());
  }
  struct Case {
    uint64_t offset, size;
    std::string want;
  };
  const Case cases[] = {
      {0, 10, big.substr(0, 10)},
      {(1 << 20) + 3, 70000, big.substr((1 << 20) + 3, 70000)},  // across overflow pages
      {big.size() - 4, 10, big.substr(big.size() - 4)},          // the value ends sooner
      {big.size(), 10, ""},
      {big.size() + 100, 1, ""},
  };
  for (const Case& c : cases) {
    auto got = conn.read_blob("t", "v", 5, c.offset, c.size);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want) << c.offset;
  }
  EXPECT_FALSE(conn.read_blob("t", "v", 6, 0, 1)) << "no such row";
}

// A block made ahead serves the one large value that fits it; the values
// written with it, smaller ones and larger ones read back whole, and a block
// made again replaces the one unused.
TEST(LocalSqlite, ALargeBlockMadeAheadServesAValueThatFits) {
  testing_local::TempDir tmp;
  auto conn = *sqlite::Connection::open(tmp.path() / "t.db");
  ASSERT_TRUE(conn.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"));
  auto text = [](size_t size, char seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 31 + i / 4096 + seed) % 26);
    return out;
  };
  const std::vector<std::pair<size_t, size_t>> cases = {
      {6 << 20, 8 << 20},   // fits
      {12 << 20, 8 << 20},  // larger than the block
      {1 << 20, 8 << 20},   // too small to take it
      {5 << 20, 1 << 20},   // a block too small to make
  };
  int64_t k = 0;
  for (const auto& [size, block] : cases) {
    SCOPED_TRACE(size);
    sqlite::reserve_large_block(block);
    sqlite::reserve_large_block(block);  // the first one, unused, goes
    const std::string v = text(size, static_cast<char>(k));
    auto ins = *conn.prepare("INSERT INTO t VALUES (?1, ?2)");
    ASSERT_TRUE(ins.bind_int(1, ++k));
    ASSERT_TRUE(ins.bind_text(2, v));
    ASSERT_TRUE(ins.run());
    auto sel = *conn.prepare("SELECT v FROM t WHERE k = ?1");
    ASSERT_TRUE(sel.bind_int(1, k));
    ASSERT_TRUE(*sel.step());
    EXPECT_TRUE(sel.column_text(0) == v);
  }
}

}  // namespace
}  // namespace trov
