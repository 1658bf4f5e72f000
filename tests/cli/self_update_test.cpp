// Version report and self-update against a release location on loopback.

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "cli/update.h"
#include "cli_process.h"
#include "core/build_info.h"
#include "core/hash.h"
#include "release_server.h"

namespace trov::test {
namespace {

namespace fs = std::filesystem;
using cli::update::version_is_newer;

std::string sha(const std::string& s) { return hash::to_hex(hash::blob_id(std::string_view(s))); }

std::string release_json(const std::string& version, const std::string& target, const std::string& file,
                         const std::string& digest, uint64_t size) {
  return "{\"version\":\"" + version + "\",\"published_at\":\"2026-01-01T00:00:00Z\",\"assets\":[{\"target\":\"" +
         target + "\",\"file\":\"" + file + "\",\"sha256\":\"" + digest + "\",\"size\":" + std::to_string(size) +
         "}]}";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ReleaseVersions, Order) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"0.2.9", "0.2.8", true},  {"0.2.8", "0.2.9", false}, {"v0.3", "0.2.8", true},  {"0.2.8", "0.2.8", false},
      {"0.2.8", "0.2.8.0", false}, {"0.2.8.1", "0.2.8", true}, {"0.2.8", "0.2.8-rc1", true}, {"0.2.8-rc1", "0.2.8", false},
      {"1.0", "0.99.99", true},  {"0.10.0", "0.9.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(version_is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(ReleaseVersions, AskedVersionMustBeAVersion) {
  for (const char* ok : {"0.2.8", "v0.2.8", "vv1", "1.2.3-rc.1", "10"}) EXPECT_TRUE(cli::update::is_version(ok)) << ok;
  for (const char* bad : {"", "v", "../0.2.8", "0.2.8/../../x", "1..2", ".1", "1.", "1.2-", "1.2-rc/1", "latest",
                          "1.2 3", "1.2-..x"})
    EXPECT_FALSE(cli::update::is_version(bad)) << bad;
}

TEST(ReleaseLocation, OnlyHttpsOrLoopback) {
  for (const char* ok : {"https://releases.example", "http://127.0.0.1:8080", "http://localhost/x", "http://[::1]:9/r"})
    EXPECT_TRUE(cli::update::check_base(ok).has_value()) << ok;
  for (const char* bad : {"http://example.com", "http://127.0.0.1.evil.com", "http://localhost.evil.com/", "ftp://x",
                          "file:///tmp/r", "http://user@evil.com"})
    EXPECT_FALSE(cli::update::check_base(bad).has_value()) << bad;
  EXPECT_EQ(cli::update::releases_base({{"TROV_RELEASES_URL", "https://r.example//"}}), "https://r.example");
  EXPECT_EQ(cli::update::releases_base({{"TROV_RELEASES_URL", ""}}), cli::update::kDefaultReleases);
}

TEST(ReleaseLocation, ReadsReleaseDescriptions) {
  auto r = cli::update::read_release(release_json("0.3.0", "x", "trov", "ab", 12));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->version, "0.3.0");
  ASSERT_EQ(r->assets.size(), 1u);
  EXPECT_EQ(r->assets[0].size, 12u);
  EXPECT_NE(cli::update::find_release_asset(*r, "x"), nullptr);
  EXPECT_EQ(cli::update::find_release_asset(*r, "y"), nullptr);
  EXPECT_FALSE(cli::update::read_release("{\"assets\":[]}").has_value());
  EXPECT_FALSE(cli::update::read_release("{\"version\":\"1\",\"assets\":[{\"target\":\"x\"}]}").has_value());
  EXPECT_FALSE(cli::update::read_release("not json").has_value());
}

TEST(ReplaceExecutable, KeepsThePreviousBeside) {
  TempDir d;
  fs::path exe = d.path() / "trov";
  std::ofstream(exe) << "old";
  ::chmod(exe.c_str(), 0755);
  ASSERT_TRUE(cli::update::replace_executable(exe, "new").has_value());
  EXPECT_EQ(read_file(exe), "new");
  EXPECT_EQ(read_file(d.path() / ".trov.old"), "old");
  EXPECT_FALSE(fs::exists(d.path() / ".trov.new"));
  EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(ReplaceExecutable, FailedFinalRenamePutsTheOldOneBack) {
  TempDir d;
  fs::path exe = d.path() / "trov";
  std::ofstream(exe) << "old";
  int calls = 0;
  auto rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    if (++calls == 2) return std::make_error_code(std::errc::permission_denied);
    return cli::update::plain_rename(from, to);
  };
  auto r = cli::update::replace_executable(exe, "new", rename);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().user_error(), nullptr);
  EXPECT_EQ(r.error().user_error()->message.rfind("cannot replace " + exe.string() + ": ", 0), 0u);
  EXPECT_EQ(r.error().user_error()->hint, "rerun the installer");
  EXPECT_EQ(read_file(exe), "old");
  EXPECT_FALSE(fs::exists(d.path() / ".trov.new"));
  EXPECT_FALSE(fs::exists(d.path() / ".trov.old"));
}

// The running executable is replaced, so each install test runs a copy.
struct Installed {
  TempDir dir;
  fs::path exe;
  Installed() {
    exe = dir.path() / "trov";
    fs::copy_file(TROV_TEST_BIN, exe);
  }
};

class SelfUpdate : public ::testing::Test {
 protected:
  ReleaseServer server;
  std::map<std::string, std::string> env() { return {{"TROV_RELEASES_URL", server.base()}}; }
  void publish(const std::string& version, const std::string& bytes, const std::string& target = build::target) {
    std::string desc = release_json(version, target, "trov-bin", sha(bytes), bytes.size());
    server.set("/latest.json", {200, desc});
    server.set("/" + version + "/release.json", {200, desc});
    server.set("/" + version + "/trov-bin", {200, bytes});
  }
};

TEST_F(SelfUpdate, VersionMentionsANewerBuiltRelease) {
  TempDir d;
  publish("0.2.9", "x");
  Ran r = run_trov({"--version"}, d.path(), env());
  EXPECT_EQ(r.out, "trov 0.2.8 (" + std::string(build::target) + ")\n\ntrov 0.2.9 is out: `trov update` installs it.\n");
  Ran j = run_trov({"-V", "--json"}, d.path(), env());
  EXPECT_NE(j.out.find("\"latest\": \"0.2.9\",\n  \"newer\": true"), std::string::npos) << j.out;

  publish("0.3.0", "x", "other-target");
  Ran n = run_trov({"--version", "--json"}, d.path(), env());
  EXPECT_NE(n.out.find("\"latest\": \"0.3.0\",\n  \"newer\": false"), std::string::npos) << n.out;

  auto off = env();
  off["TROV_NO_UPDATE_CHECK"] = "1";
  size_t before = server.requests().size();
  run_trov({"--version"}, d.path(), off);
  EXPECT_EQ(server.requests().size(), before);
  for (const char* still : {"0", ""}) {
    off["TROV_NO_UPDATE_CHECK"] = still;
    run_trov({"--version"}, d.path(), off);
    EXPECT_EQ(server.requests().size(), ++before) << still;
  }
}

TEST_F(SelfUpdate, VersionIgnoresAnUnreachableReleaseLocation) {
  TempDir d;
  server.set("/latest.json", {500, "down"});
  Ran r = run_trov({"--version", "--json"}, d.path(), env());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"latest\": null"), std::string::npos);
}

TEST_F(SelfUpdate, CheckTexts) {
  TempDir d;
  struct Case {
    std::string version;
    std::string target;
    std::string text;
  } cases[] = {
      {"0.2.9", build::target, "trov 0.2.9 is out (this is 0.2.8): `trov update` installs it.\n"},
      {"0.2.9", "other", "trov 0.2.9 is out, but not built for " + std::string(build::target) + " yet.\n"},
      {"0.2.7", build::target, "This is trov 0.2.8, newer than the newest release (0.2.7).\n"},
      {"0.2.8", build::target, "trov 0.2.8 is the newest release.\n"},
  };
  for (const auto& c : cases) {
    publish(c.version, "x", c.target);
    Ran r = run_trov({"update", "--check"}, d.path(), env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.text);
  }
  publish("0.2.9", "x");
  Ran j = run_trov({"update", "--check", "--json"}, d.path(), env());
  EXPECT_EQ(j.out, "{\n  \"available\": true,\n  \"current\": \"0.2.8\",\n  \"latest\": \"0.2.9\",\n  \"newer\": true,\n  "
                   "\"target\": \"" + std::string(build::target) + "\"\n}\n");
}

TEST_F(SelfUpdate, CheckFailures) {
  TempDir d;
  Ran missing = run_trov({"update", "--check"}, d.path(), env());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "**Error:** " + server.base() + "/latest.json answered 404\n\n**Next:** no release is published "
                         "there yet\n");
  auto plain = env();
  plain["TROV_RELEASES_URL"] = "http://releases.example";
  Ran refused = run_trov({"update", "--check"}, d.path(), plain);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("is not an https address"), std::string::npos) << refused.err;
  // An answer far longer than any release description is not read whole.
  server.set("/latest.json", {200, std::string((size_t{1} << 20) + 1, ' ')});
  Ran huge = run_trov({"update", "--check"}, d.path(), env());
  EXPECT_EQ(huge.status, 1);
  EXPECT_NE(huge.err.find("a release description is at most 1 MiB"), std::string::npos) << huge.err;
}

TEST_F(SelfUpdate, InstallsANewerRelease) {
  Installed t;
  std::string bytes = "#!/bin/sh\necho new trov\n";
  publish("0.2.9", bytes);
  Ran r = run_trov({"update"}, t.dir.path(), env(), t.exe.string());
  EXPECT_EQ(r.status, 0) << r.err;
  std::string path = fs::canonical(t.exe).string();
  EXPECT_EQ(r.out, "Updated trov from 0.2.8 to 0.2.9 (`" + path + "`).\n");
  EXPECT_EQ(r.err, "Downloading trov 0.2.9 (" + std::to_string(bytes.size()) + " bytes)\u2026\n");
  EXPECT_EQ(read_file(t.exe), bytes);
  EXPECT_TRUE(fs::exists(t.dir.path() / ".trov.old"));
}

// Runs with standard error on a pseudo-terminal; returns what it showed.
std::string run_on_console(const std::vector<std::string>& args, const fs::path& cwd,
                           const std::map<std::string, std::string>& env, const std::string& exe) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "no pty";
  ChildArgs child(exe, args, env, "/usr/bin:/bin");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, slave, 2);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclose(&fa, master);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, child.argv.data(), child.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(slave);
  std::string shown;
  if (rc == 0) {
    char buf[4096];
    while (true) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) shown.append(buf, static_cast<size_t>(n));
      else if (n < 0 && errno == EINTR) continue;
      else break;  // EIO once the child has closed the terminal
    }
    int st;
    waitpid(pid, &st, 0);
  }
  close(master);
  return shown;
}

TEST_F(SelfUpdate, ProgressOnAConsoleIsErasedAtTheEnd) {
  Installed t;
  std::string bytes(20000, 'x');
  publish("0.2.9", bytes);
  std::string shown = run_on_console({"update"}, t.dir.path(), env(), t.exe.string());
  EXPECT_NE(shown.find("\r\x1b[2KDownloading trov 0.2.9 "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" of 19.5 KiB (100%)"), std::string::npos) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 5), "\r\x1b[2K");
  EXPECT_EQ(read_file(t.exe), bytes);

  // A failed install erases the line before the error.
  Installed u;
  server.set("/0.2.9/trov-bin", {200, std::string(20000, 'y')});
  std::string failed = run_on_console({"update"}, u.dir.path(), env(), u.exe.string());
  size_t erase = failed.rfind("\r\x1b[2K");
  size_t error = failed.find("**Error:**");
  ASSERT_NE(erase, std::string::npos) << failed;
  ASSERT_NE(error, std::string::npos) << failed;
  EXPECT_LT(erase, error);
}

TEST_F(SelfUpdate, NothingToDo) {
  Installed t;
  publish("0.2.8", "same");
  Ran r = run_trov({"update"}, t.dir.path(), env(), t.exe.string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "trov 0.2.8 is already the newest release; nothing changed.\n\n**Next:**\n- `trov update --force` to "
            "reinstall it (e.g. over a local build)\n");
  Ran asked = run_trov({"update", "--to", "v0.2.8"}, t.dir.path(), env(), t.exe.string());
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(asked.out.substr(0, asked.out.find('\n')), "This is trov 0.2.8 already (asked for v0.2.8); nothing changed.");
  Ran j = run_trov({"update", "--json"}, t.dir.path(), env(), t.exe.string());
  EXPECT_NE(j.out.find("\"replaced\": false,\n  \"to\": \"0.2.8\""), std::string::npos) << j.out;
  EXPECT_NE(read_file(t.exe), "same");
}

TEST_F(SelfUpdate, RefusedDownloadsChangeNothing) {
  Installed t;
  std::string original = read_file(t.exe);
  std::string url = server.base() + "/0.2.9/trov-bin";

  // Wrong checksum.
  publish("0.2.9", "good bytes");
  server.set("/0.2.9/trov-bin", {200, "evil bytes"});
  Ran bad = run_trov({"update"}, t.dir.path(), env(), t.exe.string());
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("**Error:** " + url + " does not match its checksum (got " + sha("evil bytes") + ", 10 bytes)"),
            std::string::npos)
      << bad.err;

  // More bytes than the description declares.
  server.set("/0.2.9/trov-bin", {200, "good bytes and then some more"});
  Ran longer = run_trov({"update"}, t.dir.path(), env(), t.exe.string());
  EXPECT_EQ(longer.status, 1);
  EXPECT_NE(longer.err.find(url + " sent more than the 10 bytes its release lists"), std::string::npos) << longer.err;

  // An error status for the download.
  server.set("/0.2.9/trov-bin", {403, "no"});
  Ran denied = run_trov({"update"}, t.dir.path(), env(), t.exe.string());
  EXPECT_EQ(denied.status, 1);
  EXPECT_NE(denied.err.find(url + " answered 403"), std::string::npos) << denied.err;

  // No build for this platform.
  publish("0.2.9", "x", "other-target");
  Ran none = run_trov({"update"}, t.dir.path(), env(), t.exe.string());
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("release 0.2.9 has no build for " + std::string(build::target)), std::string::npos);

  EXPECT_EQ(read_file(t.exe), original);
  EXPECT_FALSE(fs::exists(t.dir.path() / ".trov.new"));
}

TEST_F(SelfUpdate, AskedVersions) {
  Installed t;
  Ran missing = run_trov({"update", "--to", "9.9.9"}, t.dir.path(), env(), t.exe.string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "**Error:** no release 9.9.9 at " + server.base() +
                             "\n\n**Next:** `trov update` moves to the newest one\n");
  size_t before = server.requests().size();
  Ran traversal = run_trov({"update", "--to", "../../etc"}, t.dir.path(), env(), t.exe.string());
  EXPECT_EQ(traversal.status, 1);
  EXPECT_NE(traversal.err.find("is not a release version"), std::string::npos) << traversal.err;
  EXPECT_EQ(server.requests().size(), before);

  std::string older = "#!/bin/sh\necho older\n";
  publish("0.2.1", older);
  publish("0.2.9", "newest");
  Ran down = run_trov({"update", "--to", "0.2.1"}, t.dir.path(), env(), t.exe.string());
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(read_file(t.exe), older);
}

}  // namespace
}  // namespace trov::test
