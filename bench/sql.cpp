// Single-row reads and one-row write transactions per second through the SQL
// layer's runner, next to the same statements straight on the C APIs, on
// SQLite (WAL) and on PostgreSQL (TROV_TEST_PG_URL; skipped when unset; a
// database of its own is made and dropped).
//
//   scripts/with-postgres build/bench_sql

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "server/sql/db.h"

namespace {

using namespace trov;

// Must equal the number of rows both setups insert: the benchmarks take their key as k++ % ROWS +
// 1, so k = 0 gives 1, 999 gives 1000 and 1000 gives 1 again.
constexpr int ROWS = 1000;
constexpr const char* READ_SQL = "SELECT v FROM kv WHERE k = ?1";
constexpr const char* WRITE_SQL = "UPDATE kv SET v = v + 1 WHERE k = ?1";
// For PostgreSQL alone, where generate_series is built in; SqliteFiles makes the same rows with a
// recursive query.
constexpr const char* SETUP_SQL =
    "CREATE TABLE kv (k BIGINT PRIMARY KEY, v BIGINT NOT NULL);"
    "INSERT INTO kv (k, v) SELECT x, 0 FROM generate_series(1, 1000) AS x;";

// ---------------------------------------------------------------- SQLite

struct SqliteFiles {
  std::filesystem::path dir;
  SqliteFiles() {
    // mkdtemp writes the final name over the X's, so it needs a buffer of our own that it may
    // change.
    std::string tmpl = (std::filesystem::temp_directory_path() / "trov-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    sqlite3* db = nullptr;
    sqlite3_open((dir / "b.db").c_str(), &db);
    // WAL mode is kept in the file, so later connections find it set. The recursive query starts
    // at 1 and adds x + 1 while x < 1000, which makes 1000 the last key.
    sqlite3_exec(db,
                 "PRAGMA journal_mode = WAL; CREATE TABLE kv (k INTEGER PRIMARY KEY, v INTEGER NOT NULL);"
                 "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < 1000)"
                 " INSERT INTO kv SELECT x, 0 FROM s;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ~SqliteFiles() {
    // With an error_code a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static SqliteFiles& get() {
    static SqliteFiles f;
    return f;
  }
};

// Opened on first use and shared by both runner cases. SqliteFiles::get() completes before db
// does, so at exit db is destroyed first and its folder removed after it.
sql::Db& sqlite_db() {
  static sql::Db db = [] {
    auto d = sql::Db::open_sqlite(SqliteFiles::get().dir / "b.db");
    if (!d) std::abort();
    (void)d->sqlite_side().conn->execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
    return std::move(*d);
  }();
  return db;
}

void Runner_Sqlite_Read(benchmark::State& state) {
  auto& db = sqlite_db();
  auto stop = sql::StopContext::worker();
  int64_t k = 0;
  for (auto _ : state) {
    // The third argument is true for the reads and false for the writes. k advances inside the
    // callback, so each call of it takes the next key.
    auto r = sql::run_blocking(db, stop, true, [&](sql::Conn& c) {
      return sql::query_row(c, READ_SQL, k++ % ROWS + 1, sql::decode_i64);
    });
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void Runner_Sqlite_WriteTx(benchmark::State& state) {
  auto& db = sqlite_db();
  auto stop = sql::StopContext::worker();
  int64_t k = 0;
  for (auto _ : state) {
    auto r = sql::run_blocking(db, stop, false, [&](sql::Conn& c) -> sql::DbResult<void> {
      auto tx = TROV_TRY(c.begin());
      TROV_TRY(c.execute(WRITE_SQL, k++ % ROWS + 1));
      return tx.commit();
    });
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// A connection of its own to the same file. The statements are prepared once, outside the timed
// loops, which then pay only for bind, step and reset.
struct RawSqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt *read = nullptr, *write = nullptr, *begin = nullptr, *commit = nullptr;
  RawSqlite() {
    // There is no SQLITE_OPEN_CREATE, so the file must exist already; SqliteFiles::get() makes it.
    // NOMUTEX leaves out the connection's lock, so two threads must not use it at once.
    sqlite3_open_v2((SqliteFiles::get().dir / "b.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                    nullptr);
    // synchronous belongs to the connection, not to the file, so it is set here just as in
    // sqlite_db(); otherwise the two write cases would sync differently and could not be compared.
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, READ_SQL, -1, &read, nullptr);
    sqlite3_prepare_v2(db, WRITE_SQL, -1, &write, nullptr);
    // DEFERRED takes no lock by itself; the UPDATE that follows takes the write lock.
    sqlite3_prepare_v2(db, "BEGIN DEFERRED", -1, &begin, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  }
  ~RawSqlite() {
    // Statements go before the connection: sqlite3_close refuses to close while one is still open.
    for (auto* s : {read, write, begin, commit}) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  // For statements that return no rows: a single step runs them to the end, and the reset readies
  // them for the next round.
  static void run(sqlite3_stmt* s) {
    sqlite3_step(s);
    sqlite3_reset(s);
  }
};

void Direct_Sqlite_Read(benchmark::State& state) {
  RawSqlite s;
  int64_t k = 0, sum = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(s.read, 1, k++ % ROWS + 1);
    if (sqlite3_step(s.read) == SQLITE_ROW) sum += sqlite3_column_int64(s.read, 0);
    // Ends the read and lets the next round bind again; binding to a statement still in mid-run is
    // a misuse error.
    sqlite3_reset(s.read);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

void Direct_Sqlite_WriteTx(benchmark::State& state) {
  RawSqlite s;
  int64_t k = 0;
  for (auto _ : state) {
    RawSqlite::run(s.begin);
    sqlite3_bind_int64(s.write, 1, k++ % ROWS + 1);
    RawSqlite::run(s.write);
    RawSqlite::run(s.commit);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------- PostgreSQL

struct PgBench {
  std::string admin_url, name, url;
  std::unique_ptr<sql::Db> db;
  // Null when the variable is unset or empty, and the cases then skip themselves. The outcome is
  // kept, so the database is made at most once per process.
  static PgBench* get() {
    static std::unique_ptr<PgBench> b = [] {
      const char* u = std::getenv("TROV_TEST_PG_URL");
      if (!u || !*u) return std::unique_ptr<PgBench>();
      auto p = std::make_unique<PgBench>();
      p->admin_url = u;
      // The process id keeps the databases of runs going on side by side apart.
      p->name = fmt::format("trov_bench_{}", ::getpid());
      p->admin(fmt::format("CREATE DATABASE {}", p->name));
      PQconninfoOption* opts = PQconninfoParse(u, nullptr);
      // Rebuilds the settings as keyword='value' pairs, without those that have no value and
      // without dbname, so host=h dbname=x becomes host='h' followed by the new database's name.
      // The list ends at a null keyword.
      for (PQconninfoOption* o = opts; o && o->keyword; ++o)
        if (o->val && std::string(o->keyword) != "dbname") p->url += fmt::format("{}='{}' ", o->keyword, o->val);
      PQconninfoFree(opts);
      // Comes last because a later setting replaces an earlier one, so this sslmode wins over one
      // in the given URL.
      p->url += "sslmode=disable dbname=" + p->name;
      PGconn* c = PQconnectdb(p->url.c_str());
      PQclear(PQexec(c, SETUP_SQL));
      PQfinish(c);
      auto d = sql::Db::postgres(p->url, 4, {});
      if (!d) std::abort();
      p->db = std::make_unique<sql::Db>(std::move(*d));
      return p;
    }();
    return b.get();
  }
  // Connects by the given URL and not to the bench database, since PostgreSQL cannot drop the
  // database a session is connected to.
  void admin(const std::string& sql) {
    PGconn* c = PQconnectdb(admin_url.c_str());
    PQclear(PQexec(c, sql.c_str()));
    PQfinish(c);
  }
  ~PgBench() {
    // Members are destroyed only after this body, so without the reset the Db would still be there
    // during the drop. FORCE ends sessions that remain.
    db.reset();
    admin(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
  }
};

void Runner_Postgres_Read(benchmark::State& state) {
  auto* pg = PgBench::get();
  if (!pg) return state.SkipWithError("TROV_TEST_PG_URL is not set");
  auto stop = sql::StopContext::worker();
  int64_t k = 0;
  for (auto _ : state) {
    auto r = sql::run_blocking(*pg->db, stop, true, [&](sql::Conn& c) {
      return sql::query_row(c, READ_SQL, k++ % ROWS + 1, sql::decode_i64);
    });
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void Runner_Postgres_WriteTx(benchmark::State& state) {
  auto* pg = PgBench::get();
  if (!pg) return state.SkipWithError("TROV_TEST_PG_URL is not set");
  auto stop = sql::StopContext::worker();
  int64_t k = 0;
  for (auto _ : state) {
    // The return type is spelled out because return {} gives the compiler nothing to deduce it
    // from.
    auto r = sql::run_blocking(*pg->db, stop, false, [&](sql::Conn& c) -> sql::DbResult<void> {
      TROV_TRY(c.execute(WRITE_SQL, k++ % ROWS + 1));
      return {};
    });
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// Prepared statements belong to their connection, so each RawPg prepares its own. The SQL is
// repeated with $1 because libpq passes it to the server unchanged, and PostgreSQL does not know
// ?1.
struct RawPg {
  PGconn* c;
  explicit RawPg(const std::string& url) : c(PQconnectdb(url.c_str())) {
    PQclear(PQprepare(c, "r", "SELECT v FROM kv WHERE k = $1", 1, nullptr));
    PQclear(PQprepare(c, "w", "UPDATE kv SET v = v + 1 WHERE k = $1", 1, nullptr));
  }
  ~RawPg() { PQfinish(c); }
  void exec_prepared(const char* name, int64_t k) {
    std::string v = std::to_string(k);
    // Points into v, which must live until the call returns. Null lengths and formats mean text
    // parameters; the final 1 asks for binary results.
    const char* vals[] = {v.c_str()};
    PQclear(PQexecPrepared(c, name, 1, vals, nullptr, nullptr, 1));
  }
  void exec(const char* sql) { PQclear(PQexec(c, sql)); }
};

void Direct_Postgres_Read(benchmark::State& state) {
  auto* pg = PgBench::get();
  if (!pg) return state.SkipWithError("TROV_TEST_PG_URL is not set");
  RawPg raw(pg->url);
  int64_t k = 0;
  // With 0 the read is one round trip in its own implicit transaction; with 1 BEGIN and COMMIT
  // make it three.
  const bool in_tx = state.range(0) != 0;
  for (auto _ : state) {
    if (in_tx) raw.exec("BEGIN ISOLATION LEVEL SERIALIZABLE");
    raw.exec_prepared("r", k++ % ROWS + 1);
    if (in_tx) raw.exec("COMMIT");
  }
  state.SetItemsProcessed(state.iterations());
}

void Direct_Postgres_WriteTx(benchmark::State& state) {
  auto* pg = PgBench::get();
  if (!pg) return state.SkipWithError("TROV_TEST_PG_URL is not set");
  RawPg raw(pg->url);
  int64_t k = 0;
  for (auto _ : state) {
    raw.exec("BEGIN ISOLATION LEVEL SERIALIZABLE");
    raw.exec_prepared("w", k++ % ROWS + 1);
    raw.exec("COMMIT");
  }
  state.SetItemsProcessed(state.iterations());
}

// Wall-clock time is what counts, as waiting for the disk or the PostgreSQL server uses no CPU
// time in this process.
BENCHMARK(Runner_Sqlite_Read)->UseRealTime();
BENCHMARK(Direct_Sqlite_Read)->UseRealTime();
BENCHMARK(Runner_Sqlite_WriteTx)->UseRealTime();
BENCHMARK(Direct_Sqlite_WriteTx)->UseRealTime();
BENCHMARK(Runner_Postgres_Read)->UseRealTime();
BENCHMARK(Direct_Postgres_Read)->ArgName("in_tx")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(Runner_Postgres_WriteTx)->UseRealTime();
BENCHMARK(Direct_Postgres_WriteTx)->UseRealTime();

}  // namespace
