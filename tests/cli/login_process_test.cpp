/*
 * Runs `trov` as a child process against small HTTP servers inside the test, and checks its exit
 * status, its output and the files it leaves in its home folder. Each test has a temporary `Home`,
 * whose environment is handed to every command, so a token stored by one command is found by the
 * next. The servers play a working server, a gateway that fails and, once destroyed, an address
 * where nothing listens.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/cli/cli_process.h"
#include "tests/temp_dir.h"
#include "tests/http/http_server.h"

namespace trov::test {
namespace {

namespace fs = std::filesystem;
using trov::test::HttpServer;
using test::Reply;
using test::SeenRequest;

// Gives the whole file byte for byte. A file that cannot be opened reads as an empty string, so
// the exact comparisons fail on it.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the configuration inside the temporary folder and asks for the file token store, so that
// the token ends up in credentials.json where the tests can read it.
struct Home {
  TempDir dir;
  std::map<std::string, std::string> env() const {
    return {{"TROV_HOME", (dir.path() / "home").string()}, {"TROV_TOKEN_STORE", "file"}};
  }
  fs::path file(const char* name) const { return dir.path() / "home" / name; }
};

// Answers every path alike and accepts one token, "T". A missing header and a wrong token both get
// 401.
Reply whoami(const SeenRequest& r) {
  const std::string* auth = r.header("authorization");
  if (!auth || *auth != "Bearer T")
    return Reply{401, "Unauthorized", {}, R"({"error":"unauthorized","message":"invalid token"})"};
  return Reply{200, "OK", {}, R"({"user":{"name":"ada","admin":true,"created_at":"2026-01-01T00:00:00Z","email":null,"disabled":false,"avatar_url":null,"uploaded_bytes":0},"persona":"human","server":{"name":"t","version":"0.2.8","api":"v1","encoding":2}})"};
}

TEST(LoginProcess, LoginWithATokenThenLogout) {
  HttpServer server(whoami);
  Home h;
  Ran in = run_trov({"login", server.base(), "--token", "T"}, h.dir.path(), h.env());
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.out, fmt::format("Logged in to {} as ada.\n", server.base()));
  // Signing in costs exactly one request, the one that tells whose token it is. The name "ada" in
  // the message comes from that answer.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/v1/whoami");
  EXPECT_EQ(read(h.file("credentials.json")), fmt::format("{{\n  \"{}\": \"T\"\n}}", server.base()));
  struct stat st {};
  ::stat(h.file("credentials.json").c_str(), &st);
  // The mask drops the file type bits and leaves the permissions: reading and writing for the
  // owner alone. `st` starts as zeros, so a failed stat cannot pass.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string config = read(h.file("config.json"));
  // Comparing positions checks the order in which the keys are written.
  EXPECT_LT(config.find("\"default_server\""), config.find("\"servers\""));
  EXPECT_LT(config.find("\"servers\""), config.find("\"persona\""));

  // Neither a server nor a token is given, so both must come from what the login stored.
  Ran who = run_trov({"whoami"}, h.dir.path(), h.env());
  EXPECT_EQ(who.status, 0) << who.err;
  EXPECT_NE(who.out.find("ada"), std::string::npos);

  Ran out = run_trov({"logout"}, h.dir.path(), h.env());
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, fmt::format("Logged out of {}.\n", server.base()));
  // Signing out removes the entry but leaves the file, now an empty object.
  EXPECT_EQ(read(h.file("credentials.json")), "{}");
}

TEST(LoginProcess, RefusalsAndUnreachableServers) {
  Home h;
  Ran none = run_trov({"whoami"}, h.dir.path(), h.env());
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("not logged in to any server"), std::string::npos) << none.err;

  // Setting names are matched with their case, so `Server` is not `server`, and the refusal lists
  // the valid ones.
  Ran setting = run_trov({"config", "get", "Server"}, h.dir.path(), h.env());
  EXPECT_EQ(setting.status, 1);
  EXPECT_NE(setting.err.find("there is no setting named Server"), std::string::npos) << setting.err;
  EXPECT_NE(setting.err.find("the settings are `server`, `persona`, `signing.key`"), std::string::npos) << setting.err;

  // The server lives just long enough to be given a port. Once the block ends nothing listens
  // there, which makes the address unreachable.
  uint16_t port;
  { HttpServer gone([](const SeenRequest&) { return Reply{}; }); port = gone.port(); }
  std::string stopped = fmt::format("http://127.0.0.1:{}", port);
  Ran off = run_trov({"whoami", "--server", stopped, "--json"}, h.dir.path(), h.env());
  EXPECT_EQ(off.status, 1);
  // Even with --json the error goes to stderr, so a program reading stdout does not take it for a
  // result.
  EXPECT_TRUE(off.out.empty()) << off.out;
  EXPECT_NE(off.err.find("\"offline\""), std::string::npos) << off.err;
  EXPECT_NE(off.err.find("cannot reach " + stopped), std::string::npos) << off.err;

  HttpServer proxy([](const SeenRequest&) { return Reply{502, "Bad Gateway", {}, "<html>bad gateway</html>"}; });
  Ran bad = run_trov({"login", proxy.base(), "--token", "T"}, h.dir.path(), h.env());
  EXPECT_EQ(bad.status, 1);
  // The message is built from the status, and the gateway's HTML does not have to parse as JSON.
  EXPECT_NE(bad.err.find("server returned 502 Bad Gateway (the server may be restarting or overloaded)"),
            std::string::npos)
      << bad.err;
  EXPECT_FALSE(fs::exists(h.file("credentials.json")));
}

}  // namespace
}  // namespace trov::test
