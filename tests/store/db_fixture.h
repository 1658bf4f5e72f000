#pragma once

// Store tests on a real database: a temporary SQLite file at the current
// schema, or a database of its own on the PostgreSQL test server (skipped
// when TROV_TEST_PG_URL is unset), each with a pack store of the test's own.

#include <gtest/gtest.h>

#include <tuple>

#include "server/db/migrate.h"
#include "server/db/open.h"
#include "server/store/conn_store.h"
#include "server/store/records.h"
#include "tests/sql/backend.h"

namespace trov::test {

using sql::testing::Backend;

class StoreDb {
 public:
  template <class F>
  auto run(F&& op) {
    return sql::run_blocking(*db_, sql::StopContext::worker(), false, std::forward<F>(op));
  }
  // False (and the test skipped) when the back end is not available.
  bool open(Backend backend, std::shared_ptr<packs::PackStore> store, const std::filesystem::path& dir,
            std::shared_ptr<records::RecordStore> records = records::new_table_store()) {
    store_ = std::move(store);
    sql::Stores stores;
    packs::attach(stores, store_);
    stores.records = records_ = std::move(records);
    if (backend == Backend::Postgres) {
      pg_ = sql::testing::PgDatabase::create();
      if (!pg_) return false;
      auto d = sql::Db::postgres(pg_->url(), 4, stores);
      EXPECT_TRUE(d) << d.error().display();
      db_ = std::make_unique<sql::Db>(std::move(*d));
      auto r = run([](sql::Conn& c) { return db::install_postgres_schema(c, false); });
      EXPECT_TRUE(r) << r.error().display();
    } else {
      auto conn = db::open_sqlite(dir / "trov.db", false);
      EXPECT_TRUE(conn) << conn.error().display();
      (*conn)->set_stores(stores);
      db_ = std::make_unique<sql::Db>(sql::Db::sqlite(std::move(*conn)));
    }
    return true;
  }
  int64_t count(const std::string& table) {
    auto n = run([&](sql::Conn& c) { return sql::query_row(c, "SELECT COUNT(*) FROM " + table, {}, sql::decode_i64); });
    EXPECT_TRUE(n) << n.error().display();
    return n ? *n : -1;
  }
  packs::PackStore& store() { return *store_; }
  const sql::Db& db() const { return *db_; }
  records::RecordStore& record_store() { return *records_; }

 private:
  std::shared_ptr<packs::PackStore> store_;
  std::shared_ptr<records::RecordStore> records_;
  std::unique_ptr<sql::testing::PgDatabase> pg_;
  std::unique_ptr<sql::Db> db_;
};

// Cases on both back ends, with packs written or not.
inline std::string backend_and_packs(const ::testing::TestParamInfo<std::tuple<Backend, bool>>& info) {
  return std::string(std::get<0>(info.param) == Backend::Sqlite ? "Sqlite" : "Postgres") +
         (std::get<1>(info.param) ? "Packs" : "Rows");
}
#define TROV_BOTH_BACKENDS_PACKS_ON_AND_OFF(Suite)                                                               \
  INSTANTIATE_TEST_SUITE_P(Both, Suite,                                                                         \
                           ::testing::Combine(::testing::Values(::trov::test::Backend::Sqlite,                \
                                                                ::trov::test::Backend::Postgres),             \
                                              ::testing::Bool()),                                             \
                           ::trov::test::backend_and_packs)

}  // namespace trov::test
