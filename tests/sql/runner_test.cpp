/*
 * Checks the runner, which takes a connection, runs an operation and decides whether its work is
 * committed, retried or stopped. On PostgreSQL it wraps the operation in a transaction, which it
 * can repeat after a conflict and roll back for a lost client or a passed time limit; on SQLite it
 * opens none and the operation runs once. Many cases work on two counters in table kv, some with a
 * second session forcing a conflict at a chosen moment, and read them back in a later run. The
 * last cases cover the wait for a pooled session and the pool's settings.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "server/sql/db.h"
#include "tests/sql/backend.h"

namespace trov::sql {
namespace {

using testing::BackendTest;

class Runner : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE kv (k BIGINT PRIMARY KEY, v BIGINT NOT NULL); INSERT INTO kv VALUES (1, 0), (2, 0);");
  }
  // Reads in a run of its own, so only committed values show. A failed read gives -1, which no
  // counter here holds, so the caller's comparison fails as well.
  int64_t value_of(int64_t k) {
    auto r = run([&](Conn& c) { return query_row(c, "SELECT v FROM kv WHERE k = ?1", k, decode_i64); });
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : -1;
  }
};
TROV_BOTH_BACKENDS(Runner);

TEST_P(Runner, TransactionsNestAsSavepointsOnPostgres) {
  auto r = run([&](Conn& c) -> DbResult<void> {
    if (!pg()) {
      EXPECT_FALSE(c.in_transaction());
      {
        auto tx = TROV_TRY(c.begin());
        EXPECT_EQ(tx.level(), 0u);
        TROV_TRY(c.execute("UPDATE kv SET v = 5 WHERE k = 1"));
        // Nothing nests on SQLite: a second begin is SQLite's own error.
        auto inner = c.begin();
        EXPECT_EQ(inner.error().kind(), DbError::Kind::Sqlite);
      }  // dropped: rolled back
      EXPECT_FALSE(c.in_transaction());
      // After the dropped tx the connection can begin again. This one commits, so key 2 ends at 7
      // while key 1 keeps 0, the same end state as on PostgreSQL.
      auto tx = TROV_TRY(c.begin());
      TROV_TRY(c.execute("UPDATE kv SET v = 7 WHERE k = 2"));
      return tx.commit();
    }
    // The runner's transaction is level 1; an operation's own is sp2, then sp3.
    EXPECT_TRUE(c.in_transaction());
    EXPECT_EQ(c.pg_client().depth(), 1u);
    auto outer = TROV_TRY(c.begin());
    EXPECT_EQ(outer.level(), 2u);
    TROV_TRY(c.execute("UPDATE kv SET v = 7 WHERE k = 2"));
    {
      auto inner = TROV_TRY(c.begin());
      EXPECT_EQ(inner.level(), 3u);
      TROV_TRY(c.execute("UPDATE kv SET v = 5 WHERE k = 1"));
      // Levels must end from the inside out: 2 cannot commit while 3 is open. Rolling back 0 or 4,
      // which are not open, succeeds and changes nothing; the depth is 2 once sp3 has ended.
      auto early = c.pg_client().commit(2);
      EXPECT_EQ(early.error().display(), "transaction level 2 ended out of order (open: 3)");
      EXPECT_TRUE(c.pg_client().rollback(0));
      EXPECT_TRUE(c.pg_client().rollback(4));
    }  // sp3 dropped: rolled back, sp2 goes on
    EXPECT_EQ(c.pg_client().depth(), 2u);
    {
      // A failed statement inside a savepoint: its commit rolls it back and
      // leaves the transaction usable.
      auto inner = TROV_TRY(c.begin());
      EXPECT_FALSE(c.execute("INSERT INTO kv VALUES (1, 1)"));
      auto commit = inner.commit();
      EXPECT_EQ(commit.error().display(), "a statement in this transaction failed; it was rolled back");
      EXPECT_FALSE(c.pg_client().failed());
    }
    return outer.commit();
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(value_of(1), 0);
  EXPECT_EQ(value_of(2), 7);
}

// On PostgreSQL the first attempt reads 0 from key 2, and the other session then turns that into
// 10 and commits. Writing key 1 from the stale 0 would fit no serial order, so the attempt fails;
// the second one reads 10 and writes 11.
TEST_P(Runner, SerializationConflictIsRetriedThenCommitted) {
  const uint64_t retries_before = metrics().retries.load();
  int attempts = 0;
  auto r = run([&](Conn& c) -> DbResult<int64_t> {
    ++attempts;
    int64_t seen = TROV_TRY(query_row(c, "SELECT v FROM kv WHERE k = ?1", 2, decode_i64));
    if (pg() && attempts == 1) {
      // Another session reads what this one writes and writes what it read, and commits first.
      std::thread([&] {
        // This needs a second session of the pool while the first is held, which a max_open of 4
        // allows. Joining the thread puts its commit before the write below.
        auto other = run([](Conn& o) -> DbResult<void> {
          int64_t v = TROV_TRY(query_row(o, "SELECT v FROM kv WHERE k = ?1", 1, decode_i64));
          TROV_TRY(o.execute("UPDATE kv SET v = ?1 WHERE k = 2", v + 10));
          return {};
        });
        EXPECT_TRUE(other) << other.error().display();
      }).join();
    }
    TROV_TRY(c.execute("UPDATE kv SET v = ?1 WHERE k = 1", seen + 1));
    return seen;
  });
  ASSERT_TRUE(r) << r.error().display();
  if (pg()) {
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(*r, 10) << "the second attempt sees the other session's write";
    EXPECT_EQ(value_of(1), 11);
    EXPECT_GE(metrics().retries.load(), retries_before + 1);
  } else {
    // SQLite runs one operation at a time: no conflict, one attempt.
    EXPECT_EQ(attempts, 1);
  }
}

TEST_P(Runner, OperationsOfOneKeyRunOneAfterAnother) {
  if (!pg()) GTEST_SKIP() << "SQLite runs one operation at a time";
  // Each operation reads both counters, waits, then writes what it read plus
  // one: interleaved under SERIALIZABLE they fail each other; under one key
  // they take turns, each in one attempt.
  const uint64_t retries_before = metrics().retries.load();
  StopContext stop = StopContext::worker();
  stop.serialize = 42;
  std::atomic<int> attempts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        auto r = run_blocking(db(), stop, false, [&](Conn& c) -> DbResult<void> {
          ++attempts;
          int64_t a = TROV_TRY(query_row(c, "SELECT v FROM kv WHERE k = 1", {}, decode_i64));
          int64_t b = TROV_TRY(query_row(c, "SELECT v FROM kv WHERE k = 2", {}, decode_i64));
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          // Odd threads raise key 1 and even ones key 2. Two threads with three rounds each add 6
          // to either counter, 12 in all, so a lost update would show in the sum.
          TROV_TRY(c.execute("UPDATE kv SET v = ?1 WHERE k = ?2", {(t % 2 ? a : b) + 1, t % 2 ? 1 : 2}));
          return {};
        });
        EXPECT_TRUE(r) << r.error().display();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(attempts.load(), 12);
  EXPECT_EQ(metrics().retries.load(), retries_before);
  EXPECT_EQ(value_of(1) + value_of(2), 12);
}

TEST_P(Runner, FailedCommitRunsTheTransactionAgain) {
  if (!pg()) GTEST_SKIP() << "SQLite runs one operation at a time";
  // A plain libpq connection, outside the runner, lets the test place BEGIN and COMMIT of the
  // other session exactly between the statements of this one.
  PGconn* other = PQconnectdb(pg_->url().c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK);
  auto sql_on_other = [&](const char* q) { PQclear(PQexec(other, q)); };
  int attempts = 0;
  auto r = run([&](Conn& c) -> DbResult<void> {
    ++attempts;
    TROV_TRY(query_row(c, "SELECT v FROM kv WHERE k = 2", {}, decode_i64));
    if (attempts == 1) {
      // The other session reads what this one is about to write, writes what
      // this one read, and commits first: this one's COMMIT fails.
      sql_on_other("BEGIN ISOLATION LEVEL SERIALIZABLE");
      sql_on_other("SELECT v FROM kv WHERE k = 1");
      sql_on_other("UPDATE kv SET v = 100 WHERE k = 2");
      TROV_TRY(c.execute("UPDATE kv SET v = v + 1 WHERE k = 1"));
      sql_on_other("COMMIT");
      // The operation itself has succeeded; the conflict shows only at the runner's COMMIT, which
      // must still lead to a second attempt.
      return {};
    }
    TROV_TRY(c.execute("UPDATE kv SET v = v + 1 WHERE k = 1"));
    return {};
  });
  PQfinish(other);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(attempts, 2);
  // The first attempt's increment was rolled back with it, so key 1 is 1 and not 2.
  EXPECT_EQ(value_of(1), 1);
  EXPECT_EQ(value_of(2), 100);
}

// The 2002 different texts exceed the cache's size, and afterwards a single statement is cached:
// the whole cache is emptied at once, not trimmed entry by entry.
TEST_P(Runner, StatementCacheIsEmptiedBeyondItsSize) {
  if (!pg()) GTEST_SKIP() << "the PostgreSQL statement cache";
  auto r = run([&](Conn& c) -> DbResult<size_t> {
    for (int i = 0; i < 2002; ++i) TROV_TRY(query_row(c, fmt::format("SELECT {}", i), {}, decode_i64));
    size_t after = c.pg_client().cached_statements();
    // The statements freed on the server are prepared again when used.
    EXPECT_EQ(TROV_TRY(query_row(c, "SELECT 5", {}, decode_i64)), 5);
    return after;
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, 1u);
}

TEST_P(Runner, RetriesEndAfterEightAttempts) {
  const uint64_t retries = metrics().retries.load(), exhausted = metrics().retries_exhausted.load();
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  auto r = run([&](Conn& c) -> DbResult<int> {
    ++calls;
    // Asks for another attempt, on PostgreSQL whatever the operation then returns; SQLite
    // declines, and the returned value stands.
    EXPECT_EQ(c.retry_later("a pack committed after this transaction's snapshot"), pg());
    return calls;
  });
  if (!pg()) {
    ASSERT_TRUE(r);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(metrics().retries.load(), retries);
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "a pack committed after this transaction's snapshot");
  // Eight attempts leave seven retries between them, and their pauses without the extra add up to
  // the 950 ms below. The extra can only lengthen the total, so a lower bound is all that is
  // checked.
  EXPECT_EQ(calls, 8);
  EXPECT_GE(metrics().retries.load() - retries, 7u);
  EXPECT_GE(metrics().retries_exhausted.load() - exhausted, 1u);
  // Pauses of 10, 20, 40, 80, 160, 320 and 320 ms, each plus up to 19 ms.
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(950));
}

// The runner looks at the state of the transaction, not only at the returned value: on PostgreSQL
// the failed INSERT decides, and the 1 is discarded along with the earlier UPDATE.
TEST_P(Runner, CaughtStatementFailureStillRollsBack) {
  auto r = run([&](Conn& c) -> DbResult<int> {
    TROV_TRY(c.execute("UPDATE kv SET v = 3 WHERE k = 2"));
    auto dup = c.execute("INSERT INTO kv VALUES (1, 1)");
    EXPECT_FALSE(dup);
    return 1;  // the operation ignores the failure
  });
  if (pg()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), STATEMENT_FAILED_MESSAGE);
    EXPECT_EQ(value_of(2), 0) << "nothing the operation wrote is committed";
  } else {
    ASSERT_TRUE(r);
    EXPECT_EQ(value_of(2), 3) << "statements outside a Tx commit by themselves on SQLite";
  }
}

TEST_P(Runner, GoneClientStopsTheWork) {
  auto gone = std::make_shared<GoneFlag>(true);
  bool called = false;
  auto before = run_blocking(db(), StopContext::request(gone), false, [&](Conn&) -> DbResult<int> {
    called = true;
    return 1;
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(before.error().display(), GONE_MESSAGE);

  // The client hangs up while the operation runs: on PostgreSQL the next
  // statement stops the transaction for good, whatever the operation returns.
  gone->store(false);
  int calls = 0;
  auto during = run_blocking(db(), StopContext::request(gone), false, [&](Conn& c) -> DbResult<int> {
    ++calls;
    TROV_TRY(c.execute("UPDATE kv SET v = 9 WHERE k = 1"));
    gone->store(true);
    auto next = c.execute("UPDATE kv SET v = 9 WHERE k = 2");
    if (pg()) {
      EXPECT_EQ(next.error().display(), GONE_MESSAGE);
      EXPECT_EQ(c.execute("SELECT 1").error().display(), GONE_MESSAGE) << "every later statement too";
    }
    return 1;
  });
  // One call on either back end: a lost client ends the work and is not retried.
  EXPECT_EQ(calls, 1);
  if (pg()) {
    EXPECT_EQ(during.error().display(), GONE_MESSAGE);
    EXPECT_EQ(value_of(1), 0);
  } else {
    EXPECT_TRUE(during) << "neither the flag nor the time limit interrupts a SQLite operation";
  }
}

TEST_P(Runner, LongTransactionIsStopped) {
  if (!pg()) GTEST_SKIP() << "the time limit applies to PostgreSQL transactions";
  StopContext stop = StopContext::worker();
  // The sleep of 40 ms passes this limit, and the next statement meets it. The message counts
  // whole seconds, so 20 ms reads as 0 s.
  stop.limit = std::chrono::milliseconds(20);
  const uint64_t stopped = metrics().stopped.load();
  auto r = run_blocking(db(), stop, false, [&](Conn& c) -> DbResult<int> {
    TROV_TRY(c.execute("UPDATE kv SET v = 1 WHERE k = 1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return static_cast<int>(TROV_TRY(c.execute("UPDATE kv SET v = 1 WHERE k = 2")));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "this transaction ran for more than 0 s and was rolled back, so it would not hold up everyone "
            "else's (TROV_TX_MAX_SECS)");
  EXPECT_GE(metrics().stopped.load(), stopped + 1);
  // Lowered to READ COMMITTED, the transaction is out of the limit.
  auto rc = run_blocking(db(), stop, false, [&](Conn& c) -> DbResult<int> {
    TROV_TRY(set_read_committed(c));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return static_cast<int>(TROV_TRY(c.execute("UPDATE kv SET v = 1 WHERE k = 2")));
  });
  EXPECT_TRUE(rc) << rc.error().display();
}

TEST_P(Runner, TracedRunRecordsWaitsRetriesAndTheRun) {
  auto t = trace::Trace::create();
  int calls = 0;
  // The Location becomes the text of the run event, as file and line.
  StopContext stop = StopContext::worker(Location{"server/ops/x.cpp", 42});
  auto r = run_traced(db(), stop, false, t, [&](Conn& c) -> DbResult<int> {
    // Only the first attempt asks for a retry, so PostgreSQL records a wait for each of two
    // attempts with the retry between them, and one run event at the end. SQLite declines the
    // request and has one wait.
    if (++calls == 1) c.retry_later("once more");
    return calls;
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(trace::is_active()) << "the trace is removed from the thread after the run";
  std::vector<std::string> got;
  for (auto& e : t->events()) got.push_back(std::string(e.kind) + " " + e.what);
  if (pg()) {
    EXPECT_EQ(got, (std::vector<std::string>{"wait a pooled Postgres connection", "retry transaction retried after: once more",
                                             "wait a pooled Postgres connection", "run server/ops/x.cpp:42"}));
  } else {
    EXPECT_EQ(got, (std::vector<std::string>{"wait the SQLite connection", "run server/ops/x.cpp:42"}));
  }
}

// Blanks around the number and a plus sign are accepted, and 0 means no limit. The other values,
// from unset to negative to one beyond 64 bits, fall back to 120 s.
TEST(TxMax, ReadsTheEnvironmentValue) {
  using std::chrono::seconds;
  struct Case {
    const char* value;
    std::optional<seconds> limit;
  } cases[] = {{nullptr, seconds(120)}, {" 30 ", seconds(30)}, {"+7", seconds(7)},  {"0", std::nullopt},
               {"-5", seconds(120)},     {"abc", seconds(120)}, {"", seconds(120)}, {"99999999999999999999", seconds(120)}};
  for (const auto& c : cases) EXPECT_EQ(parse_tx_max(c.value), c.limit) << (c.value ? c.value : "(unset)");
}

// Both values are tried on the same handle, so a setting left over from the read-only run would
// show in the second.
TEST_P(Runner, ReadOnlyFlagReachesTheConnection) {
  for (bool ro : {true, false}) {
    auto r = run_blocking(db(), StopContext::worker(), ro, [&](Conn& c) -> DbResult<bool> { return c.read_only(); });
    EXPECT_EQ(*r, ro);
  }
}

// One session only, so that holding it leaves nothing for a second caller.
class Pooling : public BackendTest {
 protected:
  size_t max_open() const override { return 1; }
};
TROV_BOTH_BACKENDS(Pooling);

TEST_P(Pooling, WaitForAConnectionTimesOut) {
  if (!pg()) GTEST_SKIP() << "SQLite has one connection behind a mutex";
  Pool& pool = db().pool();
  // Short enough for a quick timeout, long enough for the giver below, which returns the session
  // after 50 ms.
  pool.set_wait_round(std::chrono::milliseconds(150));
  const int64_t in_use = metrics().pool_in_use.load();
  const uint64_t waits = metrics().pool_waits.load();
  {
    auto held = pool.get();
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_EQ(metrics().pool_in_use.load(), in_use + 1);
    auto r = run([](Conn&) -> DbResult<int> { return 1; });
    EXPECT_EQ(r.error().display(), "timed out waiting for a database connection");
    EXPECT_GE(metrics().pool_waits.load(), waits + 1);

    // Given back within the wait, the same session serves the waiter.
    auto first = (*held)->pg_client().raw();
    std::thread giver([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // A transaction left open is rolled back before the session is idle.
      ASSERT_TRUE((*held)->pg_client().begin());
      // Assigning an error destroys what held contains, which gives the session back. The
      // transaction begun just before must not reach the next user, as the depth of 0 shows.
      held = std::unexpected(DbError::other("given back"));
    });
    auto second = pool.get();
    giver.join();
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ((*second)->pg_client().raw(), first);
    EXPECT_EQ((*second)->pg_client().depth(), 0u);
  }
  // Both holders ended with the block, while the one session stays open in the pool for reuse.
  EXPECT_EQ(metrics().pool_in_use.load(), in_use);
  EXPECT_EQ(pool.open_count(), 1u);
}

// The URL's own values for these settings lose to the pool's, and a size of 0 is raised to 1. No
// server has to answer at that address for create to succeed.
TEST(PoolSettings, OverrideTheUrl) {
  auto p = Pool::create("postgresql://u@127.0.0.1:1/db?application_name=x&connect_timeout=99&keepalives=0", 0, {});
  ASSERT_TRUE(p) << p.error().display();
  auto get = [&](const std::string& k) {
    for (auto& [key, v] : (*p)->settings())
      if (key == k) return v;
    return std::string("(none)");
  };
  EXPECT_EQ(get("application_name"), "trov");
  EXPECT_EQ(get("connect_timeout"), "10");
  EXPECT_EQ(get("keepalives"), "1");
  EXPECT_EQ((*p)->max_open(), 1u);
  EXPECT_FALSE(Pool::create("postgresql://[bad", 4, {}));
}

}  // namespace
}  // namespace trov::sql
