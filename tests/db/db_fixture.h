#pragma once

// The db tests run on both back ends from one table of cases: a data
// directory with trov.db, and a PostgreSQL database of its own (skipped when
// scripts/test has not started a server).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/db/open.h"
#include "server/db/rows.h"
#include "tests/sql/backend.h"
#include "tests/temp_dir.h"

namespace trov::db::testing {

using sql::testing::Backend;
using sql::testing::PgDatabase;

// Unwraps a result, failing the test with the error's text.
template <class R>
auto must(R&& r) {
  EXPECT_TRUE(r.has_value()) << r.error().message;
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(*r);
}
template <class T>
T must_db(sql::DbResult<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().display();
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

class DbTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::optional<std::string> url;
    if (pg()) {
      pg_ = PgDatabase::create();
      if (!pg_) GTEST_SKIP() << "TROV_TEST_PG_URL is not set";
      url = pg_->url();
    }
    auto d = db::open(tmp_.path() / "data", url);
    ASSERT_TRUE(d) << d.error().display();
    db_ = std::make_unique<sql::Db>(std::move(*d));
  }
  void TearDown() override { db_.reset(); }

  bool pg() const { return GetParam() == Backend::Postgres; }
  sql::Db& db() { return *db_; }

  // Runs an operation through the runner: on PostgreSQL one transaction.
  template <class F>
  auto run(F&& op) {
    return sql::run_blocking(*db_, sql::StopContext::worker(), false, std::forward<F>(op));
  }
  void exec(std::string_view sql) {
    auto r = run([&](sql::Conn& c) { return c.execute_batch(sql); });
    ASSERT_TRUE(r) << r.error().display();
  }
  int64_t count(std::string_view sql, sql::Params params = {}) {
    auto r = run([&](sql::Conn& c) { return sql::query_row(c, sql, params, sql::decode_i64); });
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : -1;
  }

  test::TempDir tmp_;
  std::unique_ptr<PgDatabase> pg_;
  std::unique_ptr<sql::Db> db_;
};

#define TROV_DB_BOTH_BACKENDS(Suite)                                                                   \
  INSTANTIATE_TEST_SUITE_P(Both, Suite, ::testing::Values(::trov::sql::testing::Backend::Sqlite,      \
                                                          ::trov::sql::testing::Backend::Postgres),   \
                           ::trov::sql::testing::backend_name)

}  // namespace trov::db::testing
