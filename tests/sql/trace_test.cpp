/*
 * Checks how statements, waits, retries, runs and blob requests are recorded as events, and how a
 * trace is summed into a report and written out as timing text and JSON. The record and blob
 * functions take no trace: they use the one a Scope has installed, and record no event without
 * one. push_timed is handed its trace, so the report test needs no Scope.
 */
#include <gtest/gtest.h>

#include "server/sql/error.h"
#include "server/sql/trace.h"

namespace trov::trace {
namespace {

TEST(Trace, EventTextCollapsesAndCuts) {
  // A run of mixed white space, the no-break space included, becomes one space, and trailing white
  // space is dropped.
  EXPECT_EQ(event_text("SELECT\n\t  a\u00a0FROM t  "), "SELECT a FROM t");
  EXPECT_EQ(event_text(" \n \r\n"), "");
  std::string exact(600, 'a');
  EXPECT_EQ(event_text(exact), exact);
  // The limit is 600 bytes of text; the ellipsis comes on top of them.
  EXPECT_EQ(event_text(exact + "b"), exact + "\u2026");
  // The 600th byte falls inside a three-byte character: cut before it.
  std::string wide = std::string(599, 'a') + "\u20ac" + "tail";
  EXPECT_EQ(event_text(wide), std::string(599, 'a') + "\u2026");
}

TEST(Trace, KeepsTheFirst2000Events) {
  auto t = Trace::create();
  Scope scope(t);
  for (int i = 0; i < 2005; ++i) record_sql("sql", "SELECT 1", Clock::now(), 1);
  EXPECT_EQ(t->events().size(), 2000u);
  EXPECT_EQ(t->dropped(), 5u);
  auto report = build_report(*t, "GET", "/x", 200);
  // Only kept events are counted as statements: of 2005 recorded, 2000 are summed and 5 show up as
  // dropped.
  EXPECT_EQ(report.statements, 2000u);
  EXPECT_EQ(report.dropped, 5u);
}

TEST(Trace, RecordersNeedAnInstalledTrace) {
  EXPECT_FALSE(is_active());
  record_sql("sql", "SELECT 1", Clock::now(), 0);  // nothing to record into
  auto t = Trace::create();
  {
    Scope outer(t);
    EXPECT_TRUE(is_active());
    {
      // A null Scope switches recording off for its lifetime; when it ends, the outer trace is
      // current again.
      Scope inner(nullptr);
      EXPECT_FALSE(is_active());
    }
    EXPECT_EQ(current_thread(), t);
    record_pool_wait("wait", Clock::now() - std::chrono::milliseconds(2));
    record_sqlite_wait("wait", Clock::now());
    record_retry("retry", sql::DbError::postgres("40001", "could not serialize"), Clock::now());
    // The start lies one second before the trace's own, so the offset would be negative; it is
    // held at 0.
    record_run("run", "server/x.cpp", 12, t->start() - std::chrono::seconds(1));
    mark_visible();
  }
  EXPECT_FALSE(is_active());
  EXPECT_TRUE(t->is_visible());
  auto ev = t->events();
  // Four recorders ran under the trace. The record_sql call made before it and mark_visible add no
  // event.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].what, "a pooled Postgres connection");
  EXPECT_GE(ev[0].dur_us, 2000u);
  EXPECT_EQ(ev[1].what, "the SQLite connection");
  EXPECT_EQ(ev[2].what, "transaction retried after: 40001: could not serialize");
  EXPECT_EQ(ev[3].what, "server/x.cpp:12");
  EXPECT_EQ(ev[3].at_us, 0u) << "an event that started before the trace";
  EXPECT_EQ(event_json(TraceEvent{"sql", "SELECT \"x\"", 1, 2, std::nullopt}),
            R"({"kind":"sql","what":"SELECT \"x\"","at_us":1,"dur_us":2})");
  // A row count of 0 is written out, while an absent one leaves the key away, as above.
  EXPECT_EQ(event_json(TraceEvent{"sql", "q", 1, 2, 0}), R"({"kind":"sql","what":"q","at_us":1,"dur_us":2,"rows":0})");
}

TEST(Trace, ReportSumsByKind) {
  auto t = Trace::create();
  auto s = t->start();
  // The sums are sql 1000 + 500 = 1500 and blob 300 + 200 = 500, so both blob kinds share one
  // total. The retry's 9 must not leak into any of them.
  for (auto [kind, dur] : {std::pair{"sql", 1000u}, {"sql", 500u}, {"wait", 2000u}, {"run", 4000u}, {"retry", 9u},
                          {"blob get", 300u}, {"blob put", 200u}})
    push_timed(*t, kind, "x", s, dur, std::nullopt);
  auto r = build_report(*t, "POST", "/api/v1/p", 201);
  EXPECT_EQ(r.sql_us, 1500u);
  EXPECT_EQ(r.wait_us, 2000u);
  EXPECT_EQ(r.run_us, 4000u);
  EXPECT_EQ(r.blob_us, 500u);
  EXPECT_EQ(r.statements, 2u);
  // Set by hand so the expected text is fixed; 9000 microseconds print as 9.0 milliseconds.
  r.total_us = 9000;
  EXPECT_EQ(server_timing(r),
            "total;dur=9.0, run;dur=4.0;desc=\"queries and rendering\", sql;dur=1.5;desc=\"2 statements\", "
            "wait;dur=2.0;desc=\"waiting for the database\"");
  std::string json = report_json(r);
  // The match stops where the value of "at" begins, since that changes with each run.
  EXPECT_NE(json.find(R"("method":"POST","path":"/api/v1/p","status":201,"at":")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("version":"0.2.8","total_us":9000,"run_us":4000,"sql_us":1500,"wait_us":2000,"blob_us":500,"statements":2,"events":[)"),
            std::string::npos)
      << json;
  // The end of the range is inclusive, so 100 bytes from 0 end at 99.
  EXPECT_EQ(blob_range_text(0, 100), "bytes=0-99");
}

TEST(Trace, BlobRequestsAreTimedAndCounted) {
  // The counters outlive a single test, so the checks compare against these starting values.
  const uint64_t gets = blob_counters().gets.load(), puts = blob_counters().puts.load();
  EXPECT_EQ(timed_blob_get("blob get", "p/1/x y", [] { return 7; }), 7) << "no trace: just counted";
  auto t = Trace::create();
  {
    Scope scope(t);
    timed_blob_get_range("blob get", "k", blob_range_text(0, 100), [] { return 0; });
    timed_blob_put("blob put", "k", 5, [] { return 0; });
  }
  auto ev = t->events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].what, "k (bytes=0-99)");
  EXPECT_EQ(ev[1].what, "k (5 bytes)");
  // Two gets count, the one made without a trace and the ranged one, though only the second left
  // an event.
  EXPECT_EQ(blob_counters().gets.load(), gets + 2);
  EXPECT_EQ(blob_counters().puts.load(), puts + 1);
}

}  // namespace
}  // namespace trov::trace
