// The pure pieces of the request path: routing, client versions, tokens,
// caller keys and the rate table, and the metrics text forms.

#include <gtest/gtest.h>

#include "core/base64.h"
#include "server/api/error.h"
#include "server/http/app.h"
#include "server/http/auth.h"
#include "server/http/client_version.h"
#include "server/http/hosting.h"
#include "server/http/metrics.h"
#include "server/http/router.h"

namespace trov {
namespace {

// Takes string literals, so the case tables can write their headers inline.
http::Headers headers(std::initializer_list<std::pair<const char*, const char*>> list) {
  http::Headers h;
  for (auto [n, v] : list) h.add(n, v);
  return h;
}

TEST(Router, TableHoldsEveryRouteAndLiteralsBeatParameters) {
  api::Router r = api::build_router();
  EXPECT_EQ(r.route_count(), 81u);  // 79 paths and the two device sign-in paths of the web router
  // There are more handlers than routes because one path can serve several methods.
  EXPECT_EQ(r.handler_count(), 108u);
  // tasks/claim and tasks/tags win over tasks/{number}, while 12 falls to the parameter. A
  // trailing slash, other letter case or an empty segment finds no route. A project that is itself
  // named tasks or objects must not confuse the literals after it.
  struct Case {
    const char* path;
    const char* pattern;  // nullptr: no route
  } cases[] = {
      {"/api/v1", "/api/v1"},
      {"/api/v1/", nullptr},
      {"/API/v1", nullptr},
      {"/api/v1/projects/p/tasks/claim", "/api/v1/projects/{project}/tasks/claim"},
      {"/api/v1/projects/p/tasks/tags", "/api/v1/projects/{project}/tasks/tags"},
      {"/api/v1/projects/p/tasks/12", "/api/v1/projects/{project}/tasks/{number}"},
      {"/api/v1/projects/tasks/tasks/tags", "/api/v1/projects/{project}/tasks/tags"},
      {"/api/v1/projects/objects/objects", "/api/v1/projects/{project}/objects"},
      {"/api/v1/projects//tip", nullptr},
      {"/api/v1/projects/p/import/git/bundle/7", "/api/v1/projects/{project}/import/git/bundle/{id}"},
      {"/git/r/info/refs", "/git/{repo}/info/refs"},
      {"/metrics", "/metrics"},
  };
  for (const auto& c : cases) {
    auto m = r.match(c.path);
    // A case without a pattern ends here, before m would be dereferenced.
    if (!c.pattern) {
      EXPECT_FALSE(m) << c.path;
      continue;
    }
    ASSERT_TRUE(m) << c.path;
    EXPECT_EQ(m->route->pattern, c.pattern) << c.path;
  }
  auto m = r.match("/api/v1/projects/web/tasks/3/changesets/abc");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->params, (api::PathParams{{"project", "web"}, {"number", "3"}, {"changeset", "abc"}}));
}

TEST(Router, BodyLimitsFollowTheRoute) {
  api::Router r = api::build_router();
  // 10489856 is 10 MiB plus 4096 bytes, and the avatar limit below is 5 MiB plus the same 4096.
  EXPECT_EQ(r.body_limit("/api/v1/images"), 10489856u);
  EXPECT_EQ(r.body_limit("/api/v1/user/avatar"), 5246976u);
  EXPECT_EQ(r.body_limit("/api/v1/projects/p/objects"), 1073741824u);
  // The 1 GiB limit belongs to the objects route alone; the longer path below it gets the default.
  EXPECT_EQ(r.body_limit("/api/v1/projects/p/objects/fetch"), api::kDefaultBodyLimit);
  EXPECT_EQ(r.body_limit("/api/v1/projects/p/land"), api::kDefaultBodyLimit);
  EXPECT_EQ(r.body_limit("/nowhere"), api::kDefaultBodyLimit);
  // nullopt is an answer of its own here, distinct from the default that an unknown path gets.
  EXPECT_EQ(r.body_limit("/api/v1/import"), std::nullopt);
}

TEST(ClientVersion, ReadFromTheVersionHeaderOrTheUserAgent) {
  // A version header with text in it decides the matter: v0.2.7 is not accepted, and the user
  // agent is not tried instead. A blank header does fall back to the user agent, whose version
  // ends at a blank or an opening bracket and whose product name is matched with its letter case.
  // 32 characters are accepted and 33 refused.
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> h;
    std::optional<std::string> want;
  } cases[] = {
      {{{"trov-version", "  0.2.7 "}}, "0.2.7"},
      {{{"trov-version", "v0.2.7"}, {"user-agent", "trov/0.2.5"}}, std::nullopt},
      {{{"trov-version", "   "}, {"user-agent", "trov/0.2.5 (linux)"}}, "0.2.5"},
      {{{"user-agent", "trov/0.2.5(linux)"}}, "0.2.5"},
      {{{"user-agent", "trov/"}}, std::nullopt},
      {{{"user-agent", "Trov/0.2.5"}}, std::nullopt},
      {{{"trov-version", "1234567890123456789012345678901"}}, "1234567890123456789012345678901"},
      {{{"trov-version", "12345678901234567890123456789012"}}, "12345678901234567890123456789012"},
      {{{"trov-version", "123456789012345678901234567890123"}}, std::nullopt},
      {{{"trov-version", "0.2.8_x"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(client_version::from_request(headers(c.h)), c.want);
}

TEST(ClientVersion, OnlyOlderClientsAreOfferedAnUpdate) {
  EXPECT_TRUE(client_version::minimum("0.2.7"));
  // A suffix makes a version count as older than the plain 0.2.8, even though the three numbers
  // are equal. This holds for build metadata as well as for a release candidate.
  EXPECT_TRUE(client_version::minimum("0.2.8-rc1"));
  EXPECT_TRUE(client_version::minimum("0.2.8+build1"));
  EXPECT_FALSE(client_version::minimum("0.2.8"));
  EXPECT_FALSE(client_version::minimum("0.3.0"));
  EXPECT_EQ(client_version::minimum("0.2.7")->hint,
            "this server runs trov 0.2.8 (this is 0.2.7): `trov update` installs the newest release");
}

TEST(Auth, BearerAndBasicTokens) {
  auto basic = [](const char* text) { return "Basic " + base64_encode(text); };
  // Bearer values are trimmed but Basic ones are not, so a token after git: keeps its leading
  // blanks. The Basic text is split at the first colon, which makes git:tok:en give tok:en. The
  // scheme name is matched with its letter case, so a lower-case bearer gives no token.
  struct Case {
    std::string value;
    std::optional<std::string> want;
  } cases[] = {
      {"Bearer  abc  ", "abc"},
      {"bearer abc", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer    ", ""},
      {basic("git:tok:en"), "tok:en"},
      {basic("git:  tok"), "  tok"},
      {basic("git:"), std::nullopt},
      {basic("token"), std::nullopt},
      {"Basic !!!", std::nullopt},
      {"Basic", std::nullopt},
      {"Token abc", std::nullopt},
      {"Bearer caf\xc3\xa9", std::nullopt},  // not visible ASCII: no header
  };
  for (const auto& c : cases) {
    http::Headers h;
    h.add("authorization", c.value);
    EXPECT_EQ(api::bearer_token(h), c.want) << c.value;
  }
  EXPECT_EQ(api::bearer_token(http::Headers{}), std::nullopt);
}

TEST(Hosting, CallerKeysTakeTheRightMostForwardedAddressOnlyWhenTrusted) {
  http::Request r;
  r.peer = "10.0.0.9";
  r.headers.add("x-forwarded-for", "6.6.6.6, 203.0.113.7");
  // Without trust the forwarded header is ignored, since a client can write whatever it likes into
  // it.
  EXPECT_EQ(hosting::client_addr(r, false), "ip:10.0.0.9");
  // The right-most entry is the one added by the nearest proxy; what stands to its left came in
  // with the request.
  EXPECT_EQ(hosting::client_addr(r, true), "ip:203.0.113.7");
  r.headers.set("x-forwarded-for", "6.6.6.6, not-an-ip");
  // A right-most entry that is no address falls back to the peer and not to the entry on its left.
  EXPECT_EQ(hosting::client_addr(r, true), "ip:10.0.0.9");
  r.headers.set("x-forwarded-for", "2001:DB8::1");
  // The address is brought to lower case, so one client does not get two keys by spelling it
  // differently.
  EXPECT_EQ(hosting::client_addr(r, true), "ip:2001:db8::1");
  r.peer.clear();
  r.headers.remove("x-forwarded-for");
  EXPECT_EQ(hosting::client_addr(r, true), "ip:unknown");
  r.headers.add("authorization", "Bearer x");
  auto keys = hosting::caller_keys(r, false);
  // The key is made from the whole header value, scheme included.
  EXPECT_EQ(keys.token, hosting::token_key("Bearer x"));
  EXPECT_EQ(keys.token->size(), 66u);
}

TEST(Hosting, TokenBucketAndBoundedTable) {
  // With a limit of 2, this call and the three in the loop pass and the fifth is refused, so a key
  // can burst to twice its limit.
  EXPECT_TRUE(hosting::allow_request("ip:bucket-test", 2));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(hosting::allow_request("ip:bucket-test", 2));
  EXPECT_FALSE(hosting::allow_request("ip:bucket-test", 2));
  // 500 distinct keys meet a capacity of 50, and the table must end at exactly 50 entries.
  hosting::set_rate_table_capacity(50);
  for (int i = 0; i < 500; ++i) hosting::allow_request("ip:fresh-" + std::to_string(i), 5);
  EXPECT_EQ(hosting::rate_table_size(), 50u);
  // The table is shared by the whole process, so the small capacity must not stay in force for
  // later tests.
  hosting::set_rate_table_capacity(100000);
}

TEST(Hosting, MethodLabelsAreBoundedAndRequestIdsChecked) {
  EXPECT_EQ(hosting::method_label("PATCH"), "PATCH");
  // Unknown methods share one label, so clients cannot add metric series by inventing names.
  // Lower-case get counts as unknown too.
  EXPECT_EQ(hosting::method_label("BREW"), "other");
  EXPECT_EQ(hosting::method_label("get"), "other");
  EXPECT_EQ(hosting::request_id(headers({{"x-request-id", "A-1"}})), "A-1");
  EXPECT_EQ(hosting::request_id(headers({{"x-request-id", ""}})), "");
  // The blank makes the given id unacceptable, and one of 36 characters, the length of a UUID in
  // text form, takes its place.
  EXPECT_EQ(hosting::request_id(headers({{"x-request-id", "a b"}})).size(), 36u);
}

TEST(Metrics, NumbersLabelsAndHistogramBuckets) {
  EXPECT_EQ(metrics::format_seconds(0.005), "0.005");
  EXPECT_EQ(metrics::format_seconds(10), "10");
  EXPECT_EQ(metrics::format_seconds(2.5), "2.5");
  // Very small and very large values are written out in full, without an exponent.
  EXPECT_EQ(metrics::format_seconds(0.0000012), "0.0000012");
  EXPECT_EQ(metrics::format_seconds(1e21), "1000000000000000000000");
  EXPECT_EQ(metrics::escape_label("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  std::string out;
  // A family without samples still gets its HELP and TYPE lines.
  metrics::write_metric_family(out, "x_total", "Xs.", "counter", {});
  EXPECT_EQ(out, "# HELP x_total Xs.\n# TYPE x_total counter\n");

  hosting::record_request("GET", "/bucket-test", 200, 0.3);
  // The EXPECT in the callback runs only if the entry is found, so without this flag a missing
  // entry would pass unnoticed.
  bool seen = false;
  hosting::for_each_request([&](const hosting::RequestKey& k, const hosting::RequestStats& e) {
    if (std::get<1>(k) != "/bucket-test") return;
    seen = true;
    // The buckets are cumulative: 0.3 s lies above the first six bounds and within the seventh, so
    // the last four count it.
    EXPECT_EQ(e.buckets, (std::array<uint64_t, 10>{0, 0, 0, 0, 0, 0, 1, 1, 1, 1}));
  });
  EXPECT_TRUE(seen);
}

TEST(ObjectEncoding, OnlyTrovClientsOnObjectAndSubmitPathsAreChecked) {
  // A trov client that sends no encoding header is refused on the checked paths. PUT to a
  // changeset is checked and POST is not. The path is searched for the text /objects, so a project
  // named objectsx is caught as well.
  struct Case {
    const char* method;
    const char* path;
    const char* ua;
    const char* encoding;
    bool refused;
  } cases[] = {
      {"GET", "/api/v1/projects/p/objects", "trov/0.2.8", nullptr, true},
      {"GET", "/api/v1/projects/p/objects", "trov/0.2.8", "", false},
      {"GET", "/api/v1/projects/p/objects", "curl/8", nullptr, false},
      {"POST", "/api/v1/projects/p/changesets/c", "trov/0.2.8", nullptr, false},
      {"PUT", "/api/v1/projects/p/changesets/c", "trov/0.2.8", nullptr, true},
      {"PUT", "/api/v1/projects/p/tasks/1/changesets/c", "trov/0.2.8", nullptr, true},
      {"GET", "/api/v1/projects/objectsx/tip", "trov/0.2.8", nullptr, true},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    r.path = c.path;
    r.headers.add("user-agent", c.ua);
    // nullptr leaves the header out, while an empty string adds it without a value; only the
    // missing header is refused.
    if (c.encoding) r.headers.add("trov-object-encoding", c.encoding);
    EXPECT_EQ(api::needs_encoding_check(r), c.refused) << c.method << " " << c.path;
  }
  // The text /objects stands in the query here, and only the path may count.
  http::Request q;
  q.method = "GET";
  q.path = "/api/v1/projects/p/tip";
  q.query = "x=/objects";
  q.headers.add("user-agent", "trov/0.2.8");
  EXPECT_FALSE(api::needs_encoding_check(q));
}

TEST(WebLayer, FormPostsMustComeFromThisSite) {
  struct Case {
    const char* origin;  // nullptr: none
    const char* host;
    const char* forwarded;
    bool trust;
    bool pass;
  } cases[] = {
      {nullptr, "a.example", nullptr, false, true},
      {"null", "a.example", nullptr, false, false},
      {"http://A.Example", "a.example", nullptr, false, true},
      {"https://evil.example", "a.example", nullptr, false, false},
      {"https://pub.example", "10.0.0.1:7878", "evil.example, pub.example", true, true},
      {"https://evil.example", "10.0.0.1:7878", "evil.example, pub.example", true, false},
      {"https://pub.example", "10.0.0.1:7878", "pub.example", false, false},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = "POST";
    if (c.origin) r.headers.add("origin", c.origin);
    r.headers.add("host", c.host);
    if (c.forwarded) r.headers.add("x-forwarded-host", c.forwarded);
    EXPECT_EQ(api::same_origin(r, c.trust), c.pass) << (c.origin ? c.origin : "none") << " " << c.host;
  }
}

TEST(ApiErrors, BodyMembersInOrderAndOnlyWhenSet) {
  EXPECT_EQ(api::error_body(api::not_found("gone")), R"({"error":"not_found","message":"gone"})");
  // The second with_hint replaces the first, and the empty hint is still written because it was
  // set.
  auto e = api::with_detail(api::with_hint(api::with_hint(api::forbidden("no"), "a"), ""), json::Value(int64_t{3}));
  EXPECT_EQ(api::error_body(e), R"({"error":"forbidden","message":"no","hint":"","detail":3})");
  // The status, 426 here, is not repeated in the body.
  EXPECT_EQ(api::error_body(api::make_error(426, "encoding", "x")), R"({"error":"encoding","message":"x"})");
}

}  // namespace
}  // namespace trov
