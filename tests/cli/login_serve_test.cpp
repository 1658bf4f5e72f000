// The command line signing in to the real `trov serve` on loopback, directly
// and through a loopback proxy that answers 502 once the server is gone.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "tests/cli/cli_process.h"
#include "tests/http/http_server.h"
#include "tests/http/serve_process.h"
#include "tests/temp_dir.h"

namespace trov::test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The permission bits alone. For a missing file stat leaves the zeros in place, and 0 does not
// match the 0600 expected below.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Passes each request on to `upstream` with curl; when nothing answers there,
// answers 502 as a gateway does.
Reply forward(const std::string& upstream, const SeenRequest& r) {
  // Only the headers listed here are passed on. Others, such as the host and the content length,
  // are left for curl to set for its own request.
  std::vector<std::string> args = {"-X", r.method};
  for (const auto& [k, v] : r.headers)
    if (k == "authorization" || k == "trov-persona" || k == "trov-version" || k == "user-agent" ||
        k == "trov-object-encoding" || k == "content-type")
      args.insert(args.end(), {"-H", k + ": " + v});
  if (!r.body.empty()) args.insert(args.end(), {"--data-binary", r.body});
  args.push_back(upstream + r.target);
  ProgramRun up = curl(args);
  // A status of 0 means that curl got no HTTP answer at all. An error answered by the server, such
  // as a 401, has a status of its own and is passed on below.
  int status = status_of(up.out);
  if (status == 0) return Reply{502, "Bad Gateway", {{"content-type", "text/html"}}, "<html>502 Bad Gateway</html>"};
  // The reason phrase is a filler, so a test that looks for one must use the 502 made above.
  Reply reply{status, "X", {}, body_of(up.out)};
  if (auto type = header_of(up.out, "content-type")) reply.headers.push_back({"content-type", *type});
  return reply;
}

// Gives each test a new server with the admin `ann` and a client home that has not signed in. The
// data must be initialised before the server starts on it, and initialising is also what prints
// the token the tests sign in with.
class LoginToServe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = run_program({TROV_TEST_BIN, "serve", "init", "--admin", "ann", "--data", (dir.path() / "data").string()});
    ASSERT_EQ(r.status, 0) << r.out;
    std::smatch m;
    // The token is recognised by its indentation of four spaces and its shape, "trov_" followed by
    // 43 characters. The group leaves the indentation out.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("    (trov_[A-Za-z0-9_-]{43})\n"))) << r.out;
    token = m[1];
    server = std::make_unique<ServeProcess>(dir.path());
    // Port 0 means that the server did not come up, and its stderr then tells why.
    ASSERT_NE(server->port(), 0) << server->stderr_text();
    url = server->url("");
  }
  std::map<std::string, std::string> env() const {
    return {{"TROV_HOME", (dir.path() / "home").string()}, {"TROV_TOKEN_STORE", "file"}};
  }
  Ran trov(const std::vector<std::string>& args) { return run_trov(args, dir.path(), env()); }
  fs::path home(const char* name) const { return dir.path() / "home" / name; }

  TempDir dir;
  std::string token, url;
  // Declared after `dir`, so it is destroyed first and the server object is gone before the folder
  // it works in.
  std::unique_ptr<ServeProcess> server;
};

// Each of these commands fails before any sign-in, with its message on stderr and nothing on
// stdout. They share one home, and the last check shows that none of them created a credentials
// file.
TEST_F(LoginToServe, NoConfigurationAndUnknownSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> in_stderr;
  };
  const Case cases[] = {
      {"whoami", {"whoami"}, {"not logged in to any server", "run `trov login <url> --token <token>`"}},
      {"logout", {"logout"}, {"not logged in to any server"}},
      {"a setting by the wrong case",
       {"config", "get", "Server"},
       {"there is no setting named Server", "the settings are `server`, `persona`, `signing.key`"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = trov(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    for (const std::string& s : c.in_stderr) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(home("credentials.json")));
}

// One long session in which each step builds on the files left by the one before, so the order
// matters: two sign-ins, then the loss of the server, then two sign-outs.
TEST_F(LoginToServe, SignInWhoAmIOfflineAGatewayAndSignOut) {
  // A refused token stores nothing.
  Ran refused = trov({"login", url, "--token", "trov_" + std::string(43, 'A')});
  // The made-up token has the same form as a real one, 43 characters after the prefix, but this
  // server did not issue it.
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("invalid or revoked token"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(home("credentials.json")));

  Ran in = trov({"login", url, "--token", token});
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.out, fmt::format("Logged in to {} as ann.\n", url));
  EXPECT_EQ(file_text(home("credentials.json")), fmt::format("{{\n  \"{}\": \"{}\"\n}}", url, token));
  EXPECT_EQ(mode_of(home("credentials.json")), 0600u);
  // The whole file is compared, so a new key or another order shows up here. `ca_cert` is null
  // because the login named no CA file.
  EXPECT_EQ(file_text(home("config.json")),
            fmt::format("{{\n  \"default_server\": \"{0}\",\n  \"servers\": {{\n    \"{0}\": {{\n"
                        "      \"user\": \"ann\",\n      \"ca_cert\": null,\n      \"token_store\": \"file\"\n"
                        "    }}\n  }},\n  \"persona\": null\n}}",
                        url));

  Ran who = trov({"whoami"});
  ASSERT_EQ(who.status, 0) << who.err;
  EXPECT_NE(who.out.find("ann"), std::string::npos) << who.out;
  Ran who_json = trov({"whoami", "--json"});
  ASSERT_EQ(who_json.status, 0) << who_json.err;
  EXPECT_NE(who_json.out.find("\"name\": \"ann\""), std::string::npos) << who_json.out;
  EXPECT_NE(who_json.out.find("\"trov serve\""), std::string::npos) << who_json.out;

  // Through a proxy in front of the server: signing in asks who-am-I and nothing else.
  std::mutex seen_lock;
  // Filled by the proxy's handler while the test body runs, hence the lock. The list and its lock
  // are declared before the proxy so that they outlive it.
  std::vector<std::string> seen;
  HttpServer proxy([&](const SeenRequest& r) {
    {
      std::lock_guard<std::mutex> g(seen_lock);
      seen.push_back(r.method + " " + r.target);
    }
    // Forwarding runs curl and waits for it, so it happens after the lock has been released.
    return forward(url, r);
  });
  // To the client the proxy's address is another server, so this adds a second entry beside the
  // first and makes it the default.
  Ran via = trov({"login", proxy.base(), "--token", token});
  ASSERT_EQ(via.status, 0) << via.err;
  EXPECT_EQ(via.out, fmt::format("Logged in to {} as ann.\n", proxy.base()));
  {
    std::lock_guard<std::mutex> g(seen_lock);
    // Comparing the whole list shows that there was exactly one request, not merely that this one
    // was among them.
    EXPECT_EQ(seen, std::vector<std::string>{"GET /api/v1/whoami"});
  }

  // The server stops: directly it is offline, through the proxy a 502.
  EXPECT_EQ(server->stop(SIGTERM), 0);
  // The server has to be named, because the default is now the proxy.
  Ran off = trov({"whoami", "--server", url, "--json"});
  EXPECT_EQ(off.status, 1);
  EXPECT_EQ(off.out, "");
  EXPECT_NE(off.err.find("\"offline\""), std::string::npos) << off.err;
  EXPECT_NE(off.err.find("cannot reach " + url), std::string::npos) << off.err;
  // The proxy itself is still running. Its curl finds nobody upstream, so `forward` answers 502,
  // and the client reports a server error instead of being offline.
  Ran gateway = trov({"whoami", "--server", proxy.base()});
  EXPECT_EQ(gateway.status, 1);
  EXPECT_NE(gateway.err.find("server returned 502 Bad Gateway (the server may be restarting or overloaded)"),
            std::string::npos)
      << gateway.err;

  // The newest sign-in is the default: signing out of it forgets its token,
  // keeps the other's and falls back to it; then that one goes too.
  Ran out = trov({"logout"});
  // The server has stopped by now, so signing out works without it.
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, fmt::format("Logged out of {}.\n", proxy.base()));
  // Only the entry for the server's own address is left, and the next logout, which names no
  // server, acts on that one.
  EXPECT_EQ(file_text(home("credentials.json")), fmt::format("{{\n  \"{}\": \"{}\"\n}}", url, token));
  Ran last = trov({"logout"});
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(last.out, fmt::format("Logged out of {}.\n", url));
  EXPECT_EQ(file_text(home("credentials.json")), "{}");
}

}  // namespace
}  // namespace trov::test
