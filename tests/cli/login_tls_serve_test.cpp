// `trov login host:port` against the real `trov serve --tls-cert` on
// loopback: the address without a scheme is recorded as https, and the
// recorded entry is what later commands connect with.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "core/json_record.h"
#include "tests/cli/cli_process.h"
#include "tests/http/serve_process.h"
#include "tests/temp_dir.h"

namespace trov::test {
namespace {

namespace fs = std::filesystem;

// Starts the server with a certificate made on the spot, which no system authority has signed. A
// client therefore trusts it only when given the file, and that is the difference the test is
// about.
class LoginOverTls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                             "-nodes", "-keyout", (dir.path() / "key.pem").string(), "-out", cert(), "-days", "1",
                             "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    // Without a usable openssl there is nothing to test. Skipping in SetUp also skips the test
    // body.
    if (made.status != 0) GTEST_SKIP() << "openssl cannot make a certificate here";
    auto t = serve_init(dir.path() / "data");
    ASSERT_TRUE(t.has_value()) << t.error();
    token = *t;
    server = std::make_unique<ServeProcess>(
        dir.path(), std::vector<std::string>{"--tls-cert", cert(), "--tls-key", (dir.path() / "key.pem").string()});
    ASSERT_NE(server->port(), 0) << server->stderr_text();
  }
  // Runs in the temporary folder, which is what lets a test give `cert.pem` as a relative path.
  Ran trov(const std::vector<std::string>& args) {
    return run_trov(args, dir.path(), {{"TROV_HOME", (dir.path() / "home").string()}, {"TROV_TOKEN_STORE", "file"}});
  }
  std::string cert() const { return (dir.path() / "cert.pem").string(); }
  std::string config_text() const { return read_text(dir.path() / "home" / "config.json"); }
  std::string port() const { return std::to_string(server->port()); }

  TempDir dir;
  std::string token;
  std::unique_ptr<ServeProcess> server;
};

TEST_F(LoginOverTls, AnAddressWithoutSchemeIsRecordedAsHttps) {
  // Without the CA file the certificate is refused and nothing is kept.
  Ran untrusted = trov({"login", "127.0.0.1:" + port(), "--token", token});
  EXPECT_EQ(untrusted.status, 1);
  // The address was typed without a scheme, yet the message names https, and the failure is about
  // the certificate, not the connection.
  EXPECT_NE(untrusted.err.find("cannot reach https://127.0.0.1:" + port() + ": SSL certificate problem"),
            std::string::npos)
      << untrusted.err;
  EXPECT_FALSE(fs::exists(dir.path() / "home" / "config.json")) << config_text();
  EXPECT_FALSE(fs::exists(dir.path() / "home" / "credentials.json"));

  // Both names share one home, so the second login also has to replace the default server set by
  // the first.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    // The slash at the end is typed on purpose: the recorded address must not have it.
    std::string typed = host + ":" + port() + "/";
    std::string url = "https://" + host + ":" + port();
    Ran in = trov({"login", typed, "--token", token, "--ca-cert", "cert.pem"});
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(in.out, fmt::format("Logged in to {} as ann.\n", url));
    EXPECT_EQ(in.err, "");  // https: no plain-HTTP warning
    EXPECT_NE(config_text().find(fmt::format("\"default_server\": \"{}\"", url)), std::string::npos) << config_text();
    // The CA file was given as a relative path but is recorded as an absolute one, so later
    // commands do not depend on the folder they run in. `to_json` quotes the path as the file
    // does.
    EXPECT_NE(config_text().find(fmt::format("\"{}\": {{\n      \"user\": \"ann\",\n      \"ca_cert\": {},\n", url,
                                             json::to_json(fs::canonical(cert()).string()))),
              std::string::npos)
        << config_text();
    // Checks that no token is stored under a plain http address.
    EXPECT_EQ(read_text(dir.path() / "home" / "credentials.json").find("\"http://"), std::string::npos);

    // The next command reaches the recorded server with its CA file.
    Ran who = trov({"whoami"});
    ASSERT_EQ(who.status, 0) << who.err;
    // A reverse search limited to position 0 finds the text only at the very start, so the output
    // must begin with the user and the https address.
    EXPECT_EQ(who.out.rfind("ann on " + url, 0), 0u) << who.out;
  }
}

}  // namespace
}  // namespace trov::test
