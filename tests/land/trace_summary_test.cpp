/*
 * Checks that a trace's timed events are summed by kind into a request summary, which then turns
 * into a JSON object.
 */
#include "server/land/trace_summary.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace trov {
namespace {

TEST(TraceSummary, SumsByKindAndCountsStatements) {
  ::unsetenv("TROV_BUILD");
  auto t = trace::Trace::create();
  auto now = trace::Clock::now();
  trace::push_timed(*t, "sql", "SELECT 1", now, 10, 1);
  trace::push_timed(*t, "sql", "SELECT 2", now, 5, std::nullopt);
  trace::push_timed(*t, "wait", "pool", now, 7, std::nullopt);
  trace::push_timed(*t, "blob get", "k", now, 3, std::nullopt);
  // The retry's 100 is in none of the sums checked below, yet the event is still one of the six
  // listed.
  trace::push_timed(*t, "retry", "40001", now, 100, std::nullopt);
  trace::push_timed(*t, "run", "op", now, 30, std::nullopt);
  auto s = trace::request_summary(*t, "GET", "/x", 0, 99);
  EXPECT_EQ(s.statements, 2u);
  EXPECT_EQ(s.sql_us, 15u);
  EXPECT_EQ(s.wait_us, 7u);
  EXPECT_EQ(s.blob_us, 3u);
  EXPECT_EQ(s.run_us, 30u);
  // The total is the caller's 99, not the 155 the events add up to.
  EXPECT_EQ(s.total_us, 99u);
  EXPECT_EQ(s.build, "");
  EXPECT_EQ(s.events.size(), 6u);
  auto v = trace::to_json(s);
  ASSERT_TRUE(v.as_object());
  EXPECT_EQ(v.as_object()->front().key, "method");
  auto empty = trace::request_summary(*trace::Trace::create(), "GET", "/", 0, 5);
  EXPECT_EQ(empty.statements, 0u);
  EXPECT_EQ(empty.sql_us + empty.run_us + empty.wait_us + empty.blob_us, 0u);
}

}  // namespace
}  // namespace trov
