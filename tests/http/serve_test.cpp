// `trov serve` as a process: health, metrics, routing, the middleware layers,
// HTTP/2 and TLS, and shutdown, spoken to with curl.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <libpq-fe.h>

#include "core/object.h"
#include "server/db_init.h"
#include "tests/http/serve_process.h"
#include "tests/temp_dir.h"

namespace trov::test {
namespace {

namespace fs = std::filesystem;

// Starts the built server as a child process on a free loopback port, sends it requests with curl
// and checks statuses, headers, bodies and the text on standard error. The test framework builds a
// new fixture for each test, so every test gets its own temporary directory. Constructing a
// ServeProcess waits until the server has printed its address; a port of 0 means it never did,
// which is why tests assert on the port before building a URL. Calling stop gives the exit status,
// while leaving the scope just kills the process. InitializedServer adds a run of `serve init`
// first, for tests that need a real token.
class Serve : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(Serve, HealthReadinessAndServerInformation) {
  ServeProcess s(dir.path());
  ASSERT_NE(s.port(), 0) << s.stderr_text();

  auto health = curl({s.url("/healthz")});
  EXPECT_EQ(status_of(health.out), 200);
  EXPECT_EQ(body_of(health.out), "ok\n");

  // The -I option sends a HEAD request. The length is that of the body a GET would return,
  // "ready\n" with 6 bytes, while no body follows.
  auto head = curl({"-I", s.url("/readyz")});
  EXPECT_EQ(status_of(head.out), 200);
  EXPECT_EQ(header_of(head.out, "content-length"), "6");
  EXPECT_EQ(body_of(head.out), "");

  auto info = curl({s.url("/api/v1")});
  EXPECT_EQ(status_of(info.out), 200);
  EXPECT_EQ(header_of(info.out, "content-type"), "application/json");
  EXPECT_EQ(body_of(info.out), R"({"name":"trov serve","version":"0.2.8","api":"v1","encoding":2})");

  // A trailing slash makes a different path: it is neither redirected nor folded into the route
  // without it.
  auto slash = curl({s.url("/api/v1/")});
  EXPECT_EQ(status_of(slash.out), 404);
  EXPECT_EQ(body_of(slash.out), "");

  // stop also reaps the process, so the closing message is already in the error file when the next
  // line reads it.
  EXPECT_EQ(s.stop(SIGTERM), 0);
  EXPECT_NE(s.stderr_text().find("Server stopped.\n"), std::string::npos);
}

// Runs one statement as the test server's superuser.
bool pg_admin(const std::string& sql) {
  // libpq returns a connection object even when connecting fails, so PQfinish has to run on both
  // paths. Callers check that the variable is set before they get here.
  PGconn* c = PQconnectdb(std::getenv("TROV_TEST_PG_URL"));
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(c, sql.c_str());
    // This status is for statements that return no rows, so a SELECT would be reported as a
    // failure.
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  PQfinish(c);
  return ok;
}

TEST_F(Serve, ReadinessFollowsThePostgresDatabase) {
  const char* admin = std::getenv("TROV_TEST_PG_URL");
  if (!admin || !*admin) GTEST_SKIP() << "TROV_TEST_PG_URL is not set";
  // The process id keeps test runs that share one PostgreSQL server from choosing the same
  // database name.
  std::string name = "trov_http_" + std::to_string(::getpid());
  ASSERT_TRUE(pg_admin("CREATE DATABASE " + name));
  std::string url = admin;
  // Keeps everything up to the last slash and puts the new name after it, so an address ending in
  // "/postgres" ends in "/trov_http_4711" for process 4711. The variable must therefore end in a
  // database name.
  url = url.substr(0, url.rfind('/') + 1) + name;
  ServeProcess s(dir.path(), {"--database", url});
  ASSERT_NE(s.port(), 0) << s.stderr_text();
  EXPECT_EQ(body_of(curl({s.url("/readyz")}).out), "ready\n");
  // The running server may hold connections to this database, and PostgreSQL refuses a plain DROP
  // while any are open. FORCE ends them first.
  ASSERT_TRUE(pg_admin("DROP DATABASE " + name + " WITH (FORCE)"));
  auto gone = curl({s.url("/readyz")});
  EXPECT_EQ(status_of(gone.out), 503);
  EXPECT_TRUE(body_of(gone.out).starts_with("database unavailable: internal error: ")) << gone.out;
  // Liveness does not depend on the database: the process still answers ok here while readiness
  // reports 503.
  EXPECT_EQ(body_of(curl({s.url("/healthz")}).out), "ok\n");
  auto m = curl({s.url("/metrics")});
  EXPECT_EQ(status_of(m.out), 200);
  EXPECT_EQ(body_of(m.out).find("trov_projects"), std::string::npos);  // statistics left out, the rest served
  EXPECT_NE(body_of(m.out).find("trov_http_requests_total"), std::string::npos);
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

TEST_F(Serve, FreshDataDirectoryPrintsTheSetupNotice) {
  ServeProcess s(dir.path());
  ASSERT_NE(s.port(), 0);
  std::string err = s.stderr_text();
  // The notice must be the very first text on standard error. It carries the port the system
  // picked, and this address is also where ServeProcess finds that port.
  std::string head = "trov serve: no admin has a web password yet. Set one at:\n\n    http://127.0.0.1:" +
                     std::to_string(s.port()) + "/-/setup?code=";
  EXPECT_TRUE(err.starts_with(head)) << err;
  EXPECT_NE(err.find("\n\n(the code works until it is used or the server restarts)\n"), std::string::npos);
  // The server created the database by itself; `serve init` was not run before it.
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "trov.db"));
}

TEST_F(Serve, MetricsAreValidPrometheusText) {
  ServeProcess s(dir.path());
  ASSERT_NE(s.port(), 0);
  // These two requests exist to fill the counters checked below: one hits a known route, the other
  // hits none.
  curl({s.url("/api/v1")});
  curl({s.url("/nowhere")});
  auto m = curl({s.url("/metrics")});
  EXPECT_EQ(status_of(m.out), 200);
  EXPECT_EQ(header_of(m.out, "content-type"), "text/plain; version=0.0.4");
  std::string text = body_of(m.out);
  // The uptime is still expected to be 0, so nothing slow may be put between starting the server
  // and this scrape.
  EXPECT_TRUE(text.starts_with("# HELP trov_uptime_seconds Seconds since the server started.\n"
                               "# TYPE trov_uptime_seconds gauge\ntrov_uptime_seconds 0\n"))
      << text;
  // The one request in flight is the scrape itself.
  EXPECT_NE(text.find("trov_http_in_flight 1\n"), std::string::npos);
  EXPECT_NE(text.find(R"(trov_http_requests_total{method="GET",route="/api/v1",status="200"} 1)"), std::string::npos);
  // A path without a route is counted under the fixed label "unmatched", so odd paths do not each
  // add a time series.
  EXPECT_NE(text.find(R"(trov_http_requests_total{method="GET",route="unmatched",status="404"} 1)"),
            std::string::npos);
  EXPECT_EQ(text.find("route=\"/metrics\""), std::string::npos);  // health and metrics are not recorded
  EXPECT_NE(text.find("\ntrov_projects 0\n"), std::string::npos);
  EXPECT_NE(text.find("\ntrov_packs_written_total 0\n"), std::string::npos);
  // No changesets: the family has its header lines only.
  EXPECT_NE(text.find("# TYPE trov_changesets gauge\n# HELP trov_http_requests_total"), std::string::npos);

  fs::path file = dir.path() / "metrics.txt";
  {
    // The inner block closes the stream, which flushes the text to disk before the shell opens the
    // file.
    std::ofstream out(file);
    out << text;
  }
  // promtool must be on the PATH, or the shell exits with a nonzero status and the check fails.
  // Its standard error is merged because run_program discards that stream.
  auto check = run_program({"sh", "-c", "promtool check metrics < " + file.string() + " 2>&1"});
  EXPECT_EQ(check.status, 0) << check.out;
}

TEST_F(Serve, MetricsTokenIsRequiredExactly) {
  ServeProcess s(dir.path(), {"--metrics-token", "s3cret"});
  ASSERT_NE(s.port(), 0);
  // The null entry sends no header. The others each miss the accepted form in one way: a
  // lower-case scheme, a second space, a different last character, another scheme, and one
  // character too many.
  const char* refusals[] = {nullptr, "Authorization: bearer s3cret", "Authorization: Bearer  s3cret",
                            "Authorization: Bearer s3cres", "Authorization: Basic czNjcmV0", "Authorization: Bearer s3cretX"};
  for (const char* h : refusals) {
    std::vector<std::string> args = {s.url("/metrics")};
    if (h) args.insert(args.begin(), {"-H", h});
    auto r = curl(args);
    EXPECT_EQ(status_of(r.out), 401) << (h ? h : "no header");
    EXPECT_EQ(body_of(r.out), "metrics need the --metrics-token bearer token\n");
  }
  auto ok = curl({"-H", "Authorization: Bearer s3cret", s.url("/metrics")});
  EXPECT_EQ(status_of(ok.out), 200);
}

TEST_F(Serve, UnknownMethodsAnswer405WithAllow) {
  ServeProcess s(dir.path());
  ASSERT_NE(s.port(), 0);
  // The allow text is compared as a whole, so the order of the methods and the lack of spaces
  // count too.
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  } cases[] = {
      {"DELETE", "/api/v1/tokens", "GET,HEAD,POST"},
      {"GET", "/api/v1/projects/p/tasks/claim", "POST"},
      {"OPTIONS", "/api/v1", "GET,HEAD"},
      {"POST", "/api/v1/projects/p/changesets/c1", "GET,HEAD,PUT,PATCH"},
  };
  for (const auto& c : cases) {
    auto r = curl({"-X", c.method, s.url(c.path)});
    EXPECT_EQ(status_of(r.out), 405) << c.path;
    EXPECT_EQ(header_of(r.out, "allow"), c.allow) << c.path;
    EXPECT_EQ(body_of(r.out), "") << c.path;
  }
  // A route not built yet answers 501 with the API error body.
  auto tags = curl({s.url("/api/v1/projects/p/tasks/tags")});
  EXPECT_EQ(status_of(tags.out), 501);
  // The message names the route pattern with its {project} placeholder, not the path that was
  // requested.
  EXPECT_NE(body_of(tags.out).find("/api/v1/projects/{project}/tasks/tags"), std::string::npos) << tags.out;
}

TEST_F(Serve, RequestIdsAreEchoedOnlyWhenWellFormed) {
  ServeProcess s(dir.path());
  ASSERT_NE(s.port(), 0);
  auto echoed = curl({"-H", "x-request-id: abc-123-XYZ", s.url("/healthz")});
  EXPECT_EQ(header_of(echoed.out, "x-request-id"), "abc-123-XYZ");
  // In curl a header name followed by a semicolon is sent with an empty value, whereas a colon
  // with nothing after it would drop the header. An empty id is accepted and echoed as it came.
  auto empty = curl({"-H", "x-request-id;", s.url("/api/v1")});
  EXPECT_EQ(header_of(empty.out, "x-request-id"), "");
  // The pattern of a random UUID: the third group starts with the version digit 4 and the fourth
  // with 8, 9, a or b.
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // The first is too long, and the other two hold a character that is not accepted. The request
  // still goes through, with a generated id in place of the bad one.
  for (std::string bad : {std::string(65, 'a'), std::string("a_b"), std::string("a.b")}) {
    auto r = curl({"-H", "x-request-id: " + bad, s.url("/api/v1")});
    auto id = header_of(r.out, "x-request-id");
    ASSERT_TRUE(id) << bad;
    EXPECT_TRUE(std::regex_match(*id, uuid)) << *id;
  }
  // An answer for a path with no route carries an id as well.
  EXPECT_TRUE(header_of(curl({s.url("/none")}).out, "x-request-id"));
}

TEST_F(Serve, RateLimitRefusesTheEleventhRequestAndNewTokensDoNotEscapeIt) {
  ServeProcess s(dir.path(), {"--rate-limit", "5"});
  ASSERT_NE(s.port(), 0);
  // One curl run on one connection: 26 plain requests, then three with a made-up token each.
  // The bucket holds ten and refills five a second, so however slow the machine, no more than
  // 10 + 5 per elapsed second get through. Made-up tokens with a bucket of their own would add
  // three passes past that bound.
  constexpr int plain = 26, total = plain + 3;
  // Every transfer gets its own head and body file, because which request is refused first is
  // known only after the run.
  auto head = [&](int i) { return (dir.path() / ("head" + std::to_string(i))).string(); };
  auto body = [&](int i) { return (dir.path() / ("body" + std::to_string(i))).string(); };
  std::vector<std::string> a = {"curl", "-s"};
  for (int i = 0; i < total; ++i) {
    // Options before --next apply only to the transfer before it, so the output files and the
    // token header have to be given again for each request. The connection can still be reused.
    if (i > 0) a.push_back("--next");
    // With the bodies going to files, standard output holds just the status codes, one on each
    // line.
    a.insert(a.end(), {"-s", "-w", "%{http_code}\\n", "-D", head(i), "-o", body(i)});
    if (i >= plain) a.insert(a.end(), {"-H", "Authorization: Bearer invented-" + std::to_string(i)});
    a.push_back(s.url("/api/v1"));
  }
  auto started = std::chrono::steady_clock::now();
  auto r = run_program(a);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::vector<std::string> codes;
  // Cuts the output at each newline, so "200\n429\n" gives two codes. Text after the last newline
  // would be dropped.
  for (size_t pos = 0, nl; (nl = r.out.find('\n', pos)) != std::string::npos; pos = nl + 1)
    codes.push_back(r.out.substr(pos, nl - pos));
  // This has to stop the test on a mismatch, since the lines below index into codes.
  ASSERT_EQ(codes.size(), static_cast<size_t>(total)) << r.out;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(codes[i], "200") << i;
  for (const auto& c : codes) EXPECT_TRUE(c == "200" || c == "429") << c;
  // At five a second a new token takes 0.2 seconds, so the eleventh request is certain to be
  // refused only in a run shorter than that.
  if (elapsed < 0.2) {
    EXPECT_EQ(codes[10], "429");
  }
  // The cast rounds down and the extra one makes up for it. A run of 1.5 seconds allows 10 + 7 + 1
  // = 18 passes.
  EXPECT_LE(std::count(codes.begin(), codes.end(), "200"), 10 + static_cast<long>(elapsed * 5) + 1)
      << r.out << elapsed;
  // The bound leaves room for a refusal unless the run took over three and a half seconds.
  auto refused = std::find(codes.begin(), codes.end(), "429");
  if (refused == codes.end()) {
    // For all 29 requests to pass under the bound above, the refill has to reach 18, which takes
    // 3.6 seconds. With no refusal in a shorter run, the limiter is at fault and the test fails
    // instead of being skipped.
    ASSERT_GT(elapsed, 3.5) << r.out;
    GTEST_SKIP() << "the machine was too slow for any request to be refused (" << elapsed << " s)";
  }
  int i = static_cast<int>(refused - codes.begin());
  // The head file ends with the blank line, so head and body joined look like the output of `curl
  // -i`, which is what header_of and body_of expect.
  auto kept = read_text(head(i)) + read_text(body(i));
  EXPECT_EQ(header_of(kept, "retry-after"), "1");
  EXPECT_EQ(body_of(kept),
            R"({"error":"rate_limited","hint":"slow down and retry","message":"more than 5 requests per second"})");
  // Health checks are never limited.
  EXPECT_EQ(status_of(curl({s.url("/healthz")}).out), 200);
  auto m = body_of(curl({s.url("/metrics")}).out);
  // The counter must be present, or the next check would pass just because the name is missing.
  // Its exact value depends on the speed of the run, so it is only required not to be 0.
  EXPECT_NE(m.find("trov_rate_limited_total "), std::string::npos);
  EXPECT_EQ(m.find("trov_rate_limited_total 0\n"), std::string::npos);
}

TEST_F(Serve, OldClientsGetUpdateHeadersAndUndeclaredEncodingsAre426) {
  ServeProcess s(dir.path());
  ASSERT_NE(s.port(), 0);
  // The blanks around the version must not reach the hint, which quotes it as 0.2.7.
  auto old = curl({"-H", "trov-version:  0.2.7 ", s.url("/api/v1")});
  EXPECT_EQ(header_of(old.out, "trov-update-version"), "0.2.8");
  EXPECT_EQ(header_of(old.out, "trov-update-hint"),
            "this server runs trov 0.2.8 (this is 0.2.7): `trov update` installs the newest release");
  auto current = curl({"-H", "trov-version: 0.2.8", s.url("/api/v1")});
  EXPECT_FALSE(header_of(current.out, "trov-update-version"));

  // The -d option makes this a POST. Project p does not exist, yet the answer is 426, so the
  // encoding check comes before the project lookup. Here the version is known from the user agent
  // alone, and the update header is still sent.
  auto refused = curl({"-A", "trov/0.2.7", s.url("/api/v1/projects/p/objects/missing"), "-d", "{}"});
  EXPECT_EQ(status_of(refused.out), 426);
  EXPECT_EQ(body_of(refused.out),
            R"({"error":"encoding","message":"this server stores trees and graphs in object encoding 2, which this trov cannot read","hint":"upgrade trov; it migrates its local store the next time it runs"})");
  EXPECT_EQ(header_of(refused.out, "trov-update-version"), "0.2.8");
  auto declared = curl({"-A", "trov/0.2.8", "-H", "trov-object-encoding: 2", "-H", "Content-Type: application/json",
                        s.url("/api/v1/projects/p/objects/missing"), "-d", R"({"hashes":[]})"});
  // Past the check, the handler finds no project p.
  EXPECT_EQ(status_of(declared.out), 404);
}

TEST_F(Serve, BadTokensAre401AndWebAnswersCarryTheSecurityHeaders) {
  ServeProcess s(dir.path());
  ASSERT_NE(s.port(), 0);
  auto bad = curl({"-H", "Authorization: Bearer nope", s.url("/api/v1/whoami")});
  EXPECT_EQ(status_of(bad.out), 401);
  EXPECT_EQ(body_of(bad.out),
            R"({"error":"unauthorized","message":"invalid or revoked token","hint":"sign in again with `trov login <url>`"})");

  // Only the headers are checked here, so they must be present whatever status the route answers
  // with. The plain API answer further down must not have them.
  auto web = curl({"-X", "POST", s.url("/api/v1/auth/device")});
  EXPECT_EQ(header_of(web.out, "x-frame-options"), "DENY");
  EXPECT_EQ(header_of(web.out, "x-content-type-options"), "nosniff");
  EXPECT_EQ(header_of(web.out, "referrer-policy"), "same-origin");
  EXPECT_TRUE(header_of(web.out, "content-security-policy"));
  auto api = curl({s.url("/api/v1")});
  EXPECT_FALSE(header_of(api.out, "x-frame-options"));
  EXPECT_FALSE(header_of(api.out, "content-security-policy"));

  auto cross = curl({"-X", "POST", "-H", "Origin: https://evil.example", s.url("/api/v1/auth/device")});
  EXPECT_EQ(status_of(cross.out), 403);
  // The origin has to match the server's own address, port included. The 501 comes from the route
  // itself, which shows that the origin check let the request through.
  auto same = curl({"-X", "POST", "-H", "Origin: http://127.0.0.1:" + std::to_string(s.port()), "-H",
                    "Content-Type: application/json", "-d", "{}", s.url("/api/v1/auth/device")});
  EXPECT_EQ(status_of(same.out), 501);
}

TEST_F(Serve, Http2ByPriorKnowledgeAndOverTls) {
  fs::path cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  auto made = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                           "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=localhost",
                           "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.status, 0);
  {
    // The inner scope ends this server before the next one starts, since both use the same data
    // directory and error file.
    ServeProcess plain(dir.path());
    ASSERT_NE(plain.port(), 0);
    auto h2c = curl({"--http2-prior-knowledge", plain.url("/healthz")});
    EXPECT_TRUE(h2c.out.starts_with("HTTP/2 200")) << h2c.out;
    EXPECT_EQ(body_of(h2c.out), "ok\n");
  }
  ServeProcess tls(dir.path(), {"--tls-cert", cert.string(), "--tls-key", key.string()});
  ASSERT_NE(tls.port(), 0) << tls.stderr_text();
  // Over TLS, --http2 only offers the protocol during the handshake and the server has to choose
  // it, unlike the prior-knowledge request above.
  auto h2 = curl({"--cacert", cert.string(), "--http2", tls.url("/api/v1", "https")});
  EXPECT_TRUE(h2.out.starts_with("HTTP/2 200")) << h2.out;
  auto h1 = curl({"--cacert", cert.string(), "--http1.1", tls.url("/healthz", "https")});
  EXPECT_TRUE(h1.out.starts_with("HTTP/1.1 200")) << h1.out;
  // With TLS capped at 1.2 the handshake fails, so curl exits with an error and there is no HTTP
  // answer to print.
  auto old = curl({"--cacert", cert.string(), "--tls-max", "1.2", tls.url("/healthz", "https")});
  EXPECT_NE(old.status, 0);
  EXPECT_EQ(old.out, "");
  EXPECT_EQ(tls.stop(SIGINT), 0);
}

TEST_F(Serve, TlsFilesThatCannotBeReadNameThePath) {
  fs::path cert = dir.path() / "missing.pem";
  // The shell merges standard error into the captured output, since run_program throws it away.
  // run_program waits without a time limit, so the server must exit by itself here; if it started
  // normally, this call would not return.
  auto r = run_program({"sh", "-c",
                        std::string(TROV_TEST_BIN) + " serve --data " + (dir.path() / "d").string() +
                            " --listen 127.0.0.1:0 --tls-cert " + cert.string() + " --tls-key " + cert.string() +
                            " 2>&1"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("reading " + cert.string()), std::string::npos) << r.out;
}

}  // namespace
}  // namespace trov::test

namespace trov::test {
namespace {

// `trov serve init` on a fresh data directory, then the server on it.
class InitializedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = run_program({TROV_TEST_BIN, "serve", "init", "--admin", "ann", "--data", (dir.path() / "data").string()});
    ASSERT_EQ(r.status, 0) << r.out;
    init_out = r.out;
    std::smatch m;
    // The match keeps iterators into the searched string, so it runs on the member init_out, which
    // outlives it. A failed assertion in SetUp keeps the test body from running with an empty
    // token.
    ASSERT_TRUE(std::regex_search(init_out, m, std::regex("    (trov_[A-Za-z0-9_-]{43})\n")));
    token = m[1];
  }
  TempDir dir;
  std::string init_out;
  std::string token;
};

TEST_F(InitializedServer, InitPrintsTheTokenOnceAndRefusesASecondRun) {
  EXPECT_TRUE(init_out.starts_with("Admin token (shown once — keep it safe):\n\n    " + token + "\n")) << init_out;
  EXPECT_NE(init_out.find("trov serve --data"), std::string::npos);
  // The second run names another admin, so the refusal comes from the existing users and not from
  // a repeated name.
  auto again = run_program({"sh", "-c",
                            std::string(TROV_TEST_BIN) + " serve init --admin bob --data " +
                                (dir.path() / "data").string() + " 2>&1"});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.out.find("the server database already has users; it was initialized before"), std::string::npos)
      << again.out;
}

TEST_F(InitializedServer, TheAdminTokenAuthenticatesAndIsChargedToItsOwnBucket) {
  ServeProcess s(dir.path(), {"--rate-limit", "5"});
  ASSERT_NE(s.port(), 0) << s.stderr_text();
  // The first admin has no web password yet.
  EXPECT_NE(s.stderr_text().find("/-/setup?code="), std::string::npos);
  std::vector<std::string> args = {"curl", "-s", "-w", "%{http_code}\\n", "-H", "Authorization: Bearer " + token};
  // curl pairs each -o with one URL, so it is repeated for all eleven; otherwise the later bodies
  // would mix with the status codes.
  for (int i = 0; i < 11; ++i) args.insert(args.end(), {"-o", "/dev/null", s.url("/api/v1/whoami")});
  // Authenticated, then refused once the token's bucket is empty.
  EXPECT_EQ(run_program(args).out, "200\n200\n200\n200\n200\n200\n200\n200\n200\n200\n429\n");
  // A known token does not use up its address's bucket.
  EXPECT_EQ(status_of(curl({s.url("/api/v1")}).out), 200);
  // Basic authentication carries the token as the password, the form a git client sends.
  auto basic = curl({"-u", "git:" + token, s.url("/git/p/info/refs")});
  EXPECT_EQ(status_of(basic.out), 501);
}

// Pack maintenance runs in the served process: a loose object row is folded
// into a pack, and the worker stops with the server.
TEST_F(Serve, PackMaintenanceFoldsLooseRows) {
  // Opens the database anew for each query, so it sees what the server process has committed. A
  // failure gives -1, which the polling loop below takes as not finished yet and tries again.
  auto count = [&](const char* q) -> int64_t {
    auto db = server::open_database(dir.path() / "data", std::nullopt);
    if (!db) return -1;
    auto n = sql::run_blocking(*db, sql::StopContext::none(), true,
                               [&](sql::Conn& c) { return sql::query_row(c, q, {}, sql::decode_i64); });
    return n ? *n : -1;
  };
  {
    auto db = server::open_database(dir.path() / "data", std::nullopt);
    ASSERT_TRUE(db) << db.error();
    // The row below stores the same kind and text that are hashed here, so the object matches its
    // own hash.
    Hash id = object::hash_object(ObjectKind::Blob, "hello");
    auto r = sql::run_blocking(*db, sql::StopContext::none(), false, [&](sql::Conn& c) -> sql::DbResult<void> {
      // The database is new, so alice and demo both get id 1, and the literal ids in these
      // statements rely on that.
      TROV_TRY(c.execute_batch("INSERT INTO users (name, created_at) VALUES ('alice', 't'); "
                               "INSERT INTO projects (name, created_by, created_at) VALUES ('demo', 1, 't')"));
      TROV_TRY(c.execute("INSERT INTO objects (project_id, hash, kind, data) VALUES (1, ?1, 1, 'hello')",
                         {sql::blob(id)}));
      return {};
    });
    ASSERT_TRUE(r) << r.error().display();
  }
  ::setenv("TROV_PACK_MAINTAIN_DELAY", "0", 1);
  ::setenv("TROV_PACK_MAINTAIN_EVERY", "1", 1);
  ::setenv("TROV_CACHE_DIR", (dir.path() / "cache").c_str(), 1);
  // The child copies the environment when it is spawned, so the variables must be set before this
  // line. They are removed right after it so that servers started by later tests do not inherit
  // them.
  ServeProcess s(dir.path());
  ::unsetenv("TROV_PACK_MAINTAIN_DELAY");
  ::unsetenv("TROV_PACK_MAINTAIN_EVERY");
  ::unsetenv("TROV_CACHE_DIR");
  ASSERT_NE(s.port(), 0);
  // Polls for about ten seconds. Running out of time is not an error here; the count after the
  // loop reports it.
  for (int i = 0; i < 100 && count("SELECT COUNT(*) FROM objects") != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count("SELECT COUNT(*) FROM objects"), 0) << s.stderr_text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM pack_stats WHERE project_id = 1"), 1);
  // Ten seconds is shorter than the default limit, so a maintenance worker that held up the
  // shutdown would show as -1.
  EXPECT_EQ(s.stop(SIGTERM, std::chrono::seconds(10)), 0);
  EXPECT_NE(s.stderr_text().find("Server stopped.\n"), std::string::npos);
}

}  // namespace
}  // namespace trov::test
