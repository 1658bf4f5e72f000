// `trov config set signing.key` against the real `trov serve` on loopback,
// with keys made by the real ssh-keygen: only a private key whose public key
// the caller registered becomes the signing key.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>

#include "core/json_record.h"
#include "tests/cli/cli_process.h"
#include "tests/http/serve_process.h"
#include "tests/ssh_keygen.h"
#include "tests/temp_dir.h"

namespace trov::test {
namespace {

namespace fs = std::filesystem;

class SigningKeySetting : public ::testing::Test {
 protected:
  void SetUp() override {
    if (find_ssh_keygen().empty()) GTEST_SKIP() << "ssh-keygen is not installed";
    auto t = serve_init(dir.path() / "data");
    ASSERT_TRUE(t.has_value()) << t.error();
    token = *t;
    server = std::make_unique<ServeProcess>(dir.path());
    ASSERT_NE(server->port(), 0) << server->stderr_text();
    url = server->url("");
    Ran in = trov({"login", url, "--token", token});
    ASSERT_EQ(in.status, 0) << in.err;
    for (const char* name : {"mine.key", "other.key"})
      ASSERT_EQ(run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ann@test", "-f", key(name)}).status,
                0);
    std::string body = fmt::format(R"({{"public_key":{},"label":"laptop","persona":null}})",
                                   json::to_json(read_text(key("mine.key") + ".pub")));
    auto added = curl({"-X", "POST", "-H", "authorization: Bearer " + token, "-H", "content-type: application/json",
                       "--data-binary", body, server->url("/api/v1/keys")});
    ASSERT_EQ(status_of(added.out), 200) << added.out;
  }
  std::map<std::string, std::string> env() const {
    return {{"TROV_HOME", (dir.path() / "home").string()}, {"TROV_TOKEN_STORE", "file"}};
  }
  Ran trov(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    auto e = env();
    e.merge(extra);
    return run_trov(args, dir.path(), e);
  }
  std::string key(const char* name) const { return (dir.path() / name).string(); }
  std::string config_text() const { return read_text(dir.path() / "home" / "config.json"); }
  static std::string fingerprint(const std::string& file) {
    std::smatch m;
    std::string out = run_program({"ssh-keygen", "-l", "-E", "sha256", "-f", file}).out;
    return std::regex_search(out, m, std::regex("SHA256:[A-Za-z0-9+/=]+")) ? m[0].str() : std::string();
  }

  TempDir dir;
  std::string token, url;
  std::unique_ptr<ServeProcess> server;
};

TEST_F(SigningKeySetting, KeepsARegisteredPrivateKeyByItsAbsolutePath) {
  // Given relative to the directory the command runs in; kept without "." or "..".
  Ran set = trov({"config", "set", "signing.key", "./elsewhere/../mine.key"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, fmt::format("signing.key = {}\n", key("mine.key")));
  EXPECT_NE(config_text().find(fmt::format("\"signing_key\": {}", json::to_json(key("mine.key")))), std::string::npos)
      << config_text();
  Ran get = trov({"config", "get", "signing.key"});
  EXPECT_EQ(get.out, key("mine.key") + "\n");

  // Clearing it asks nobody: it works with the server gone.
  ASSERT_EQ(server->stop(SIGTERM), 0);
  Ran unset = trov({"config", "unset", "signing.key"});
  ASSERT_EQ(unset.status, 0) << unset.err;
  EXPECT_EQ(config_text().find("signing_key"), std::string::npos) << config_text();
}

TEST_F(SigningKeySetting, RefusesKeysThatCannotSignAsTheCaller) {
  std::string before = config_text();
  std::string other_fp = fingerprint(key("other.key"));
  ASSERT_FALSE(other_fp.empty());
  fs::path empty_bin = dir.path() / "empty-bin";
  fs::create_directories(empty_bin);
  struct Case {
    const char* name;
    std::string path;
    std::map<std::string, std::string> env;
    std::vector<std::string> in_stderr;
  };
  const Case cases[] = {
      {"a key the caller never registered",
       "other.key",
       {},
       {other_fp + " is not one of your signing keys",
        fmt::format("register it first: `trov key add {}.pub`", key("other.key"))}},
      {"no file there", "missing.key", {}, {"reading " + key("missing.key") + ": No such file or directory"}},
      {"the public key of a registered one",
       "mine.key.pub",
       {},
       {key("mine.key.pub") + " is not a private key", "pass the private key (e.g. ~/.ssh/id_ed25519, not the .pub)"}},
      {"an empty path", "", {}, {"resolving : Invalid argument"}},
      {"no ssh-keygen to read it",
       "mine.key",
       {{"PATH", empty_bin.string()}},
       {"cannot run ssh-keygen: No such file or directory", "install OpenSSH (ssh-keygen signs attestations and tags)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = trov({"config", "set", "signing.key", c.path}, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    for (const std::string& s : c.in_stderr) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
  }

  // A file that holds a private key's words but no key: ssh-keygen's own reason.
  std::ofstream(dir.path() / "fake.key") << "-----BEGIN OPENSSH PRIVATE KEY-----\nnot a key\n";
  Ran fake = trov({"config", "set", "signing.key", "fake.key"});
  EXPECT_EQ(fake.status, 1);
  EXPECT_NE(fake.err.find(key("fake.key") + " is not an SSH key: "), std::string::npos) << fake.err;
  EXPECT_NE(fake.err.find("pass the private key file (e.g. ~/.ssh/id_ed25519)"), std::string::npos) << fake.err;

  // The server gone: the offline error, as every request gives it.
  ASSERT_EQ(server->stop(SIGTERM), 0);
  Ran off = trov({"config", "set", "signing.key", "mine.key", "--json"});
  EXPECT_EQ(off.status, 1);
  EXPECT_NE(off.err.find("\"offline\""), std::string::npos) << off.err;
  EXPECT_NE(off.err.find("cannot reach " + url), std::string::npos) << off.err;

  EXPECT_EQ(config_text(), before);
}

}  // namespace
}  // namespace trov::test
