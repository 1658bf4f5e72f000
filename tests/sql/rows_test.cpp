/*
 * Checks how statements return rows and what a trace notes about them. The fixture fills table n
 * with three rows; traced() runs an operation with a trace installed and hands back only its SQL
 * events, whose texts and row counts the cases compare in order. The remaining cases read values,
 * errors and parameter counts directly, with separate expectations where the two back ends differ.
 */
#include <gtest/gtest.h>

#include "server/sql/db.h"
#include "tests/sql/backend.h"

namespace trov::sql {
namespace {

using testing::BackendTest;

class Rows_ : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE n (i BIGINT PRIMARY KEY, s TEXT, b BYTEA);"
         "INSERT INTO n (i, s) VALUES (1, 'one'), (2, 'two'), (3, 'three');");
  }
  // Runs an operation with a fresh trace installed; the trace's events.
  template <class F>
  std::vector<trace::TraceEvent> traced(F&& op) {
    // The run also records its waits and itself, so events of other kinds are dropped; positions
    // in the result then depend on the statements alone.
    auto t = trace::Trace::create();
    auto r = run_traced(db(), StopContext::worker(), false, t, op);
    EXPECT_TRUE(r) << r.error().display();
    std::vector<trace::TraceEvent> sql;
    for (auto& e : t->events())
      if (std::string_view(e.kind) == "sql") sql.push_back(e);
    return sql;
  }
};
TROV_BOTH_BACKENDS(Rows_);

// Five cursors give five events. The counts are rows handed out, not rows matched: 2 where the
// mapper fails on the second row, 1 for an exists that finds something, 0 for one that does not,
// and 3 for a full read.
TEST_P(Rows_, CursorsRecordOneEventWithTheRowsHandedOut) {
  auto ev = traced([](Conn& c) -> DbResult<void> {
    // The line break and the spaces after it appear in the event as a single blank.
    auto st = TROV_TRY(c.prepare("SELECT i, s FROM n\n   ORDER BY i"));
    {
      // The mapper fails on row 2 of 3: rows after it are never read.
      auto rows = TROV_TRY(st.query_map({}, [](const Row& r) -> DbResult<int64_t> {
        int64_t i = TROV_TRY(r.get_i64(0));
        if (i == 2) return std::unexpected(DbError::conversion(1, "bad row"));
        return i;
      }));
      auto all = rows.collect();
      EXPECT_EQ(all.error().display(), "column 1: bad row");
    }
    EXPECT_FALSE(TROV_TRY(st.exists(Params())) == false);
    auto empty = TROV_TRY(c.prepare("SELECT i FROM n WHERE i > ?1"));
    EXPECT_FALSE(TROV_TRY(empty.exists(10)));
    {
      auto rows = TROV_TRY(empty.query(0));
      int n = 0;
      while (auto r = rows.next(decode_i64)) {
        EXPECT_TRUE(*r);
        ++n;
      }
      EXPECT_EQ(n, 3);
      // sqlite3_step would start a finished statement over, so the cursor itself must remember its
      // end.
      EXPECT_FALSE(rows.next(decode_i64)) << "a step after the end is the end again";
    }
    // Reading a column past the last fails that row only.
    auto one = TROV_TRY(c.prepare("SELECT i FROM n WHERE i = 1"));
    auto rows = TROV_TRY(one.query());
    // next gives a value even here: an error for this row, not the empty result that means the
    // end.
    auto r = rows.next([](const Row& row) { return row.value(5); });
    EXPECT_EQ(r->error().kind(), DbError::Kind::InvalidColumnIndex);
    return {};
  });
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].what, "SELECT i, s FROM n ORDER BY i");
  EXPECT_EQ(ev[0].rows, 2u);
  EXPECT_EQ(ev[1].rows, 1u);
  EXPECT_EQ(ev[2].rows, 0u);
  EXPECT_EQ(ev[3].rows, 3u);
}

// Whether a statement is traced is settled when it is prepared. Both here are prepared before the
// Scope, so running them inside it adds no events.
TEST_P(Rows_, StatementsPreparedWithoutATraceRecordNothing) {
  auto r = run([&](Conn& c) -> DbResult<size_t> {
    auto st = TROV_TRY(c.prepare("SELECT i FROM n"));
    auto up = TROV_TRY(c.prepare("UPDATE n SET s = s WHERE i = ?1"));
    auto t = trace::Trace::create();
    trace::Scope scope(t);
    auto rows = TROV_TRY(st.query_map({}, decode_i64));
    EXPECT_EQ(TROV_TRY(rows.collect()).size(), 3u);
    TROV_TRY(up.execute(1));
    return t->events().size();
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, 0u);
}

// Executes are recorded without a row count, failed ones included; single-row reads count 1 or 0.
// Four executes give four empty counts, then the reads give 1, 0 and 1. SQLite adds one more empty
// count for the refused SELECT.
TEST_P(Rows_, ExecutesAndSingleRowReadsAreTraced) {
  auto ev = traced([&](Conn& c) -> DbResult<void> {
    EXPECT_EQ(TROV_TRY(c.execute("UPDATE n SET s = 'x' WHERE i = 99")), 0u);
    EXPECT_FALSE(c.try_execute("INSERT INTO n (i) VALUES (1)"));  // fails, still recorded
    auto up = TROV_TRY(c.prepare("UPDATE n SET s = ?2 WHERE i = ?1"));
    EXPECT_EQ(TROV_TRY(up.execute({1, "uno"})), 1u);
    EXPECT_EQ(TROV_TRY(up.execute({2, "dos"})), 1u);
    EXPECT_EQ(TROV_TRY(query_row(c, "SELECT s FROM n WHERE i = ?1", 1, decode_text)), "uno");
    EXPECT_FALSE(query_row(c, "SELECT s FROM n WHERE i = ?1", 9, decode_text));
    // Did not run: no event (in a savepoint, so that PostgreSQL goes on).
    EXPECT_FALSE(c.attempt([&] { return query_row(c, "SELECT nope FROM n", {}, decode_text); }));
    EXPECT_EQ(TROV_TRY(query_row(c, "SELECT i FROM n ORDER BY i", {}, decode_i64)), 1) << "the first of several rows";
    if (!pg()) {
      auto sel = c.execute("SELECT 1");
      EXPECT_EQ(sel.error().display(), "Execute returned results - did you mean to call query?");
    }
    return {};
  });
  std::vector<std::optional<uint64_t>> rows;
  for (auto& e : ev) rows.push_back(e.rows);
  std::vector<std::optional<uint64_t>> want{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1, 0, 1};
  if (!pg()) want.push_back(std::nullopt);
  EXPECT_EQ(rows, want);
  // The event keeps the placeholders, not the bound values, so both executions of up have the same
  // text.
  EXPECT_EQ(ev[2].what, "UPDATE n SET s = ?2 WHERE i = ?1");
  EXPECT_EQ(ev[3].what, ev[2].what);
}

TEST_P(Rows_, ColumnsReadBackAsValues) {
  auto r = run([&](Conn& c) -> DbResult<void> {
    auto row = [&](std::string_view sql) { return query_row(c, sql, {}, decode_all_values); };
    EXPECT_EQ(TROV_TRY(row("SELECT CAST(5 AS BIGINT), CAST(2.5 AS DOUBLE PRECISION), 'x', CAST(NULL AS BYTEA)")),
              (std::vector<Value>{Value::integer(5), Value::real(2.5), Value::text("x"), Value()}));
    EXPECT_TRUE(TROV_TRY(query_row(c, "SELECT 1 = 1", {}, decode_flag)));
    auto text_flag = query_row(c, "SELECT '1'", {}, decode_flag);
    EXPECT_EQ(text_flag.error().display(), "column 0: expected a boolean, found Text(\"1\")");
    if (pg()) {
      auto numeric = row("SELECT CAST(1.5 AS NUMERIC) AS amount");
      EXPECT_EQ(numeric.error().display(),
                "column 0: column amount has Postgres type numeric; cast it to BIGINT, TEXT or BYTEA");
      EXPECT_EQ(TROV_TRY(query_row(c, "SELECT CAST(CAST(7 AS NUMERIC) AS BIGINT)", {}, decode_i64)), 7);
      // Parameters are sent as the types the server asks for.
      EXPECT_EQ(TROV_TRY(query_row(c, "SELECT CAST(?1 AS INTEGER) + 1", "41", decode_i64)), 42);
      // The highest number used decides: ?3 needs three values although ?2 does not occur.
      auto missing = query_row(c, "SELECT ?3, ?1", {1, 2}, decode_nothing);
      EXPECT_EQ(missing.error().display(), "the statement uses parameter 3; 2 were given");
      EXPECT_FALSE(c.pg_client().failed()) << "a parameter count error leaves the transaction alone";
    } else {
      // The literal is split because "\xffb" would be read as one hex escape. The byte 0xff is not
      // valid UTF-8, so reading it as text puts U+FFFD in its place.
      TROV_TRY(c.execute("UPDATE n SET s = CAST(?1 AS TEXT) WHERE i = 1", blob("a\xff" "b")));
      EXPECT_EQ(TROV_TRY(query_row(c, "SELECT s FROM n WHERE i = 1", {}, decode_text)), "a\uFFFDb");
      auto few = query_row(c, "SELECT ?1, ?2, ?3", {1, 2}, decode_nothing);
      EXPECT_EQ(few.error().display(), "Wrong number of parameters passed to query. Got 2, needed 3");
      // Five values are given for three, but the message says 4: it names the first surplus one,
      // not the total.
      auto many = query_row(c, "SELECT ?1, ?2, ?3", {1, 2, 3, 4, 5}, decode_nothing);
      EXPECT_EQ(many.error().display(), "Wrong number of parameters passed to query. Got 4, needed 3");
    }
    return {};
  });
  ASSERT_TRUE(r) << r.error().display();
}

TEST_P(Rows_, TwoCursorsOverOneTextAtOnce) {
  auto r = run([&](Conn& c) -> DbResult<void> {
    // The two statements share their text but not their position: ra is on row 2 while rb has read
    // only row 1, so rb still returns 2 and 3.
    auto a = TROV_TRY(c.prepare("SELECT i FROM n ORDER BY i"));
    auto b = TROV_TRY(c.prepare("SELECT i FROM n ORDER BY i"));
    auto ra = TROV_TRY(a.query_map({}, decode_i64));
    auto rb = TROV_TRY(b.query_map({}, decode_i64));
    EXPECT_EQ(**ra.next(), 1);
    EXPECT_EQ(**rb.next(), 1);
    EXPECT_EQ(**ra.next(), 2);
    EXPECT_EQ(TROV_TRY(rb.collect()), (std::vector<int64_t>{2, 3}));
    // More distinct statements than the cache holds still run.
    for (int k = 0; k < 40; ++k)
      EXPECT_EQ(TROV_TRY(query_row(c, fmt::format("SELECT {} + i FROM n WHERE i = 1", k), {}, decode_i64)), k + 1);
    return {};
  });
  ASSERT_TRUE(r) << r.error().display();
}

}  // namespace
}  // namespace trov::sql
