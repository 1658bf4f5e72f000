#pragma once

// Every SQL test runs on both back ends from one table of cases: a temporary
// SQLite file, and a database of its own on the PostgreSQL server whose
// address scripts/test exports as TROV_TEST_PG_URL (skipped when unset).

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "server/sql/db.h"
#include "tests/temp_dir.h"

namespace trov::sql::testing {

enum class Backend { Sqlite, Postgres };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& p) {
  return p.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

// A database of its own on the test server: created at set-up, dropped at the end.
class PgDatabase {
 public:
  // Skips the test when no server address is set.
  static std::unique_ptr<PgDatabase> create() {
    const char* url = std::getenv("TROV_TEST_PG_URL");
    if (!url || !*url) return nullptr;
    static std::atomic<int> counter{0};
    auto d = std::unique_ptr<PgDatabase>(new PgDatabase());
    d->admin_url_ = url;
    d->name_ = fmt::format("trov_t_{}_{}_{}", ::getpid(), counter++, std::rand() % 100000);
    d->admin(fmt::format("CREATE DATABASE {}", d->name_));
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(url, &err);
    std::string info;
    for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
      if (!o->val || std::string(o->keyword) == "dbname") continue;
      info += fmt::format("{}='{}' ", o->keyword, o->val);
    }
    PQconninfoFree(opts);
    d->url_ = info + "dbname=" + d->name_;
    return d;
  }
  ~PgDatabase() { admin(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_)); }

  // A libpq connection string of this database.
  const std::string& url() const { return url_; }

 private:
  PgDatabase() = default;
  void admin(const std::string& sql) {
    PGconn* c = PQconnectdb(admin_url_.c_str());
    EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
  }
  std::string admin_url_, name_, url_;
};

// The fixture: `db` is the server handle on the chosen back end.
class BackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Postgres) {
      pg_ = PgDatabase::create();
      if (!pg_) GTEST_SKIP() << "TROV_TEST_PG_URL is not set";
      auto d = Db::postgres(pg_->url(), max_open(), Stores{});
      ASSERT_TRUE(d) << d.error().display();
      db_ = std::make_unique<Db>(std::move(*d));
    } else {
      auto d = Db::open_sqlite(tmp_.path() / "trov.db");
      ASSERT_TRUE(d) << d.error().display();
      db_ = std::make_unique<Db>(std::move(*d));
      ASSERT_TRUE(db_->sqlite_side().conn->execute_batch("PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000;"));
    }
  }
  void TearDown() override { db_.reset(); }

  virtual size_t max_open() const { return 4; }
  bool pg() const { return GetParam() == Backend::Postgres; }
  Db& db() { return *db_; }

  // Runs an operation through the runner with a worker's stop context.
  template <class F>
  auto run(F&& op) {
    return run_blocking(*db_, StopContext::worker(), false, std::forward<F>(op));
  }
  // Runs a batch of statements, failing the test on error.
  void exec(std::string_view sql) {
    auto r = run([&](Conn& c) { return c.execute_batch(sql); });
    ASSERT_TRUE(r) << r.error().display();
  }

  test::TempDir tmp_;
  std::unique_ptr<PgDatabase> pg_;
  std::unique_ptr<Db> db_;
};

#define TROV_BOTH_BACKENDS(Suite)                                                                            \
  INSTANTIATE_TEST_SUITE_P(Both, Suite, ::testing::Values(::trov::sql::testing::Backend::Sqlite,            \
                                                          ::trov::sql::testing::Backend::Postgres),         \
                           ::trov::sql::testing::backend_name)

}  // namespace trov::sql::testing
