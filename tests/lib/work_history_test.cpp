/*
 * Checks how log and blame queries are built and sent. The first tests call the builders directly:
 * `parse_time` turns a date or an age into a UTC timestamp, and the request functions encode paths
 * and filters into a query. They pass a fixed current time, so ages such as `3d` have one right
 * answer. The last test runs `log` and `blame` through a worktree fixture and compares the
 * requests its fake server received.
 */
#include <gtest/gtest.h>

#include "lib/work/history.h"

namespace trov::history {
namespace {

using namespace std::chrono;

// 2026-12-19T12:00:00Z
const sys_seconds kNow = sys_days{year{2026} / 12 / 19} + hours{12};

// On a refused text this records a failure and returns an empty string, so the caller's comparison
// fails as well instead of reading a missing value.
std::string time_of(std::string_view text) {
  auto r = parse_time(text, kNow);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().display());
  return r ? *r : "";
}

TEST(HistoryParseTime, AcceptedForms) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Ages count back from noon on the 19th, so `90m` gives 10:30. A bare date means midnight UTC,
  // an offset is converted (13:00+01:00 is 12:00Z) and a fraction of a second is dropped.
  const Case cases[] = {
      {"3d", "2026-12-16T12:00:00Z"},
      {"3 d", "2026-12-16T12:00:00Z"},
      {"3days", "2026-12-16T12:00:00Z"},
      {"3 days ago", "2026-12-16T12:00:00Z"},
      {"  90m  ", "2026-12-19T10:30:00Z"},
      {"6 hours", "2026-12-19T06:00:00Z"},
      {"2w", "2026-12-05T12:00:00Z"},
      {"1 minutes ago", "2026-12-19T11:59:00Z"},
      {"0h", "2026-12-19T12:00:00Z"},
      {"2026-12-07", "2026-12-07T00:00:00Z"},
      {"2026-1-7", "2026-01-07T00:00:00Z"},
      {"2026-12-07T13:00:00Z", "2026-12-07T13:00:00Z"},
      {"2026-12-07T13:00:00+01:00", "2026-12-07T12:00:00Z"},
      {"2026-12-07T00:30:00-02:00", "2026-12-07T02:30:00Z"},
      {"2026-12-07T13:00:00.75Z", "2026-12-07T13:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(time_of(c.text), c.want) << c.text;
}

TEST(HistoryParseTime, RefusedForms) {
  const std::string_view refused[] = {
      "3",          "d3",          "-3d",        "+3d",      "3 fortnights", "3dd",
      "",           "yesterday",   "2026-13-01", "2026-02-30", "2026-12-07T25:00:00Z",
      "3d ago ago", "2026-12-07T13:00:00", "99999999999999999999d",
      // A span beyond what milliseconds hold, and one before year 1.
      "9223372036854775w", "200000000w",
  };
  // Signs, unknown units, impossible dates and a time without a zone share one error, which quotes
  // the text as typed.
  for (auto text : refused) {
    auto r = parse_time(text, kNow);
    ASSERT_FALSE(r.has_value()) << text << " gave " << *r;
    const auto* u = r.error().user_error();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->code, "error");
    EXPECT_EQ(u->message, std::string(text) + " is not a time");
    EXPECT_EQ(u->hint,
              "use a date (2026-12-07), an RFC 3339 time (2026-12-07T13:00:00Z), or how long ago (90m, 6h, 3d, 2w)");
  }
}

TEST(HistoryLogRequest, PageAndFilters) {
  auto req = [](LogFilters f, std::optional<std::string> path = std::nullopt) {
    auto r = log_request("demo", path, 30, f, kNow);
    EXPECT_TRUE(r.has_value());
    return r ? *r : "";
  };
  // Page 1 is left out of a plain or path-only log but written out once a filter such as `q` is
  // set; later pages are sent either way.
  EXPECT_EQ(req({}), "/projects/demo/log?limit=30");
  EXPECT_EQ(req({.page = 1}), "/projects/demo/log?limit=30");
  EXPECT_EQ(req({.page = 3}), "/projects/demo/log?limit=30&page=3");
  EXPECT_EQ(req({.q = "fix"}), "/projects/demo/log?limit=30&q=fix&page=1");
  EXPECT_EQ(req({}, "src/a b.rs"), "/projects/demo/log?limit=30&path=src/a%20b.rs");
  // `since` of `1d` becomes noon on the 18th before encoding. Values have `&` and `:` escaped, so
  // they cannot be read as query separators.
  EXPECT_EQ(req({.q = "a & b", .who = "ann", .since = "1d", .until = "2026-12-19", .page = 2}, "x"),
            "/projects/demo/log?limit=30&path=x&q=a%20%26%20b&who=ann&since=2026-12-18T12%3A00%3A00Z"
            "&until=2026-12-19T00%3A00%3A00Z&page=2");
}

// `log_request` takes no client, so a bad filter is refused while the query is still being built.
TEST(HistoryLogRequest, BadTimeFailsBeforeSending) {
  auto r = log_request("demo", std::nullopt, 30, {.until = "soon"}, kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().user_error()->message, "soon is not a time");
}

TEST(HistoryBlameRequest, EncodesPathAndRevision) {
  EXPECT_EQ(blame_request("demo", "src/main.rs", std::nullopt), "/projects/demo/blame?path=src/main.rs");
  // `é` is escaped as its two UTF-8 bytes and `#` as %23, since a bare one would start a fragment;
  // slashes stay as they are.
  EXPECT_EQ(blame_request("demo", "docs/é#1.md", 12), "/projects/demo/blame?path=docs/%C3%A9%231.md&seq=12");
}

}  // namespace
}  // namespace trov::history

#include "tests/lib/work_apply_fixture.h"

namespace trov::history {
namespace {

TEST(HistoryRequests, PathsAreWorktreeRelativeInsideAndAsTypedOutside) {
  work_test::WorkFixture f(3, {{"sub/x.rs", "x\n"}});
  // Commands run from a subdirectory, so `x.rs` and `./x.rs` must both become `sub/x.rs`.
  f.ctx.dir = f.root / "sub";
  auto page = log(f.ctx, std::string("x.rs"), 5, {});
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->project, "demo");
  EXPECT_EQ(page->path, "sub/x.rs");
  auto b = blame(f.ctx, "./x.rs", 2);
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(b->path, "sub/x.rs");
  EXPECT_EQ(f.server.requests,
            (std::vector<std::string>{"/projects/demo/log?limit=5&path=sub/x.rs",
                                      "/projects/demo/blame?path=sub/x.rs&seq=2"}));

  // Two levels up from `sub` is above the worktree root, so the path is refused.
  auto outside = blame(f.ctx, "../../elsewhere", std::nullopt);
  ASSERT_FALSE(outside);
  EXPECT_EQ(work_test::user_error_of(outside.error()).message.find("is outside the worktree") != std::string::npos,
            true);

  // Outside any worktree the path goes as typed.
  f.ctx.dir = f.tmp.path();
  // With no worktree to read them from, the server and project are given in the context.
  f.ctx.server = std::string(work_test::kServer);
  f.ctx.project = "demo";
  f.server.requests.clear();
  ASSERT_TRUE(blame(f.ctx, "a b/c.rs", std::nullopt));
  EXPECT_EQ(f.server.requests, std::vector<std::string>{"/projects/demo/blame?path=a%20b/c.rs"});

  f.server.offline = true;
  auto off = log(f.ctx, std::nullopt, 30, {});
  ASSERT_FALSE(off);
  EXPECT_TRUE(error::is_offline(off.error()));
}

}  // namespace
}  // namespace trov::history
