// The first sync of a folder: project names from folder names, the answers
// to its question, its git facts, and its refusals run as the real
// executable, without a terminal to ask on.

#include <gtest/gtest.h>

#include <fstream>

#include "cli/work/sync.h"
#include "platform/process.h"
#include "tests/cli/cli_process.h"
#include "tests/cli/work_fake_client.h"

namespace trov::cli::cmd_work {
namespace {

namespace fs = std::filesystem;
using test::run_trov;
using test::TempDir;

// Pairs of a folder name and the project name suggested for it, where no value means the folder
// can't supply one. A letter outside ASCII becomes one dash however many bytes it takes, so the
// two-byte accented letter gives h-llo and not h--llo. A double dash already in the name stays, as
// in a--b. A leading underscore makes the name unusable instead of being trimmed off, and 65
// letters are refused, not cut short.
TEST(WorkSyncFolder, SuggestedProjectNames) {
  struct Case {
    std::string folder;
    std::optional<std::string> name;
  } cases[] = {
      {"My Project", "My-Project"}, {"h\xC3\xA9llo w\xC3\xB6rld", "h-llo-w-rld"}, {"...", std::nullopt},
      {"_x", std::nullopt},         {"a--b", "a--b"},                              {"  trim me  ", "trim-me"},
      {"---", std::nullopt},        {std::string(65, 'a'), std::nullopt},          {"v1.2", "v1-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(suggest_project_name(c.folder), c.name) << c.folder;
}

// An empty line takes the default, but an unknown word does not fall back to it: "ok" is a no even
// where the default is yes. Case is not simply ignored, since Yes counts and YES doesn't. A
// trailing carriage return, as CR LF input leaves behind, does not spoil the answer.
TEST(WorkSyncFolder, Answers) {
  struct Case {
    std::string line;
    bool default_yes;
    bool yes;
  } cases[] = {
      {"", true, true},     {"  ", false, false}, {"Y", false, true},   {"y\r", false, true}, {"yes", false, true},
      {"Yes", false, true}, {"YES", false, false}, {"ok", true, false}, {"no", true, false},  {"n", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_answer(c.line, c.default_yes), c.yes) << "[" << c.line << "]";
}

TEST(WorkSyncFolder, GitFacts) {
  TempDir d;
  // Comes before the check for git, because a plain folder must give no facts whether or not git
  // is installed.
  EXPECT_FALSE(git_head_commit(d.path()));
  if (!platform::process::capture({"git", "--version"})) GTEST_SKIP() << "no git";
  // The identity goes along with -c on each call, so the commits work on a machine with no git
  // user configured. -C makes git act on the temporary folder whatever the test's own working
  // directory is.
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", d.path().string(), "-c", "user.name=t", "-c", "user.email=t@t"};
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::process::capture(argv);
  };
  // Naming the branch here keeps the later check for trunk independent of git's configured default
  // branch.
  ASSERT_TRUE(git({"init", "-q", "-b", "trunk"}));
  EXPECT_FALSE(git_head_commit(d.path())) << "no commit yet";
  ASSERT_TRUE(git({"commit", "-q", "--allow-empty", "-m", "one"}));
  ASSERT_TRUE(git({"commit", "-q", "--allow-empty", "-m", "two"}));
  auto facts = git_head_commit(d.path());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->branch, "trunk");
  EXPECT_EQ(facts->commits, 2u);
  // An unknown name makes rev-parse exit with a failure, which must come back as no value and not
  // as an empty string.
  EXPECT_FALSE(git_output(d.path(), {"rev-parse", "--verify", "--quiet", "nope"}));

  // How far an import got, from the server's import status.
  const std::string first = *git_output(d.path(), {"rev-parse", "HEAD~1"});
  cmd_work_test::CannedServer server;
  auto progress = [&](const std::string& status) {
    server.answers["/projects/demo/import/git"] = json::parse(status).value();
    return git_import_progress(server, "demo", d.path(), "trunk");
  };
  // The status names HEAD~1, the older of the folder's two commits, so one commit of two is
  // counted.
  EXPECT_EQ(progress(R"({"last_commit":")" + first + R"("})"),
            "its last commit, with 1 of 2 commit(s) of history below it");
  // The total of 4 can't be the folder's own history, which has two commits; it follows from the
  // status.
  EXPECT_EQ(progress(R"({"graft":{"head_seq":5,"imported":3,"done":false}})"), "3 of 4 commit(s)");
  // The last imported commit is HEAD, so nothing is left to report.
  EXPECT_EQ(progress(R"({"last_commit":")" + *git_output(d.path(), {"rev-parse", "HEAD"}) + R"("})"), std::nullopt);
  // Git would read this value as an option and not as a commit, so it must yield no progress text.
  EXPECT_EQ(progress(R"({"last_commit":"--all"})"), std::nullopt);
  EXPECT_EQ(progress(R"({"last_commit":null})"), std::nullopt);
  server.answers.clear();
  EXPECT_EQ(git_import_progress(server, "demo", d.path(), "trunk"), std::nullopt);
}

// Runs the executable in folders below a temporary home. Nobody is signed in until a test calls
// sign_in(), which has to come before sync().
class FirstSync : public ::testing::Test {
 protected:
  TempDir home;
  fs::path folder(const std::string& name) {
    fs::path p = home.path() / "work" / name;
    fs::create_directories(p);
    std::ofstream(p / "README") << "hello\n";
    return p;
  }
  void sign_in() {
    fs::create_directories(home.path() / "trov");
    // The unnamed stream closes at the end of the statement, so the config is fully on disk before
    // the executable reads it.
    std::ofstream(home.path() / "trov" / "config.json")
        << R"({"default_server":"http://127.0.0.1:9","servers":{"http://127.0.0.1:9":{"user":"ann","token_store":"file"}}})";
  }
  // TROV_HOME is the directory sign_in() writes to, and HOME is the parent of the work folders.
  // The args replace the whole command line, so a caller with options passes "sync" itself.
  test::Ran sync(const fs::path& dir, std::vector<std::string> args = {"sync"}) {
    fs::create_directories(home.path() / "trov");
    return run_trov(args, dir, {{"HOME", home.path().string()}, {"TROV_HOME", (home.path() / "trov").string()}});
  }
};

// Nobody is signed in here, yet the complaint is about the folder: that check comes before the one
// for a server.
TEST_F(FirstSync, HomeFolderIsTooBig) {
  auto r = sync(home.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not a trov worktree, and too big a folder to make a project of"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("run `trov sync` in the project's own folder, or `trov checkout <project>`"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.path() / ".trov"));
}

TEST_F(FirstSync, UnnameableFolderNeedsProject) {
  auto dir = folder("---");
  auto r = sync(dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot name a project after the folder ---"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("name it: `trov sync --project <name>`"), std::string::npos);
  // With --project it gets as far as the server.
  auto named = sync(dir, {"--project", "dashes", "sync"});
  EXPECT_NE(named.err.find("not signed in to any server"), std::string::npos) << named.err;
}

TEST_F(FirstSync, NotSignedInAsksNothing) {
  auto r = sync(folder("app"));
  EXPECT_EQ(r.status, 1);
  // Compares the whole error output, so a question printed before the refusal would fail the test.
  EXPECT_EQ(r.err,
            "**Error:** not signed in to any server\n\n**Next:** `trov login https://hub.trov.dev` (or your own "
            "server's URL), then `trov sync` again\n");
}

TEST_F(FirstSync, WithoutATerminalNothingIsCreated) {
  sign_in();
  auto dir = folder("app");
  auto r = sync(dir);
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can match just at the start, which makes this a test for a prefix.
  EXPECT_EQ(r.err.rfind("**Error:** nothing created\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("run `trov sync` in a terminal and answer yes"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the project app on http://127.0.0.1:9"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_FALSE(fs::exists(dir / ".trov"));
}

}  // namespace
}  // namespace trov::cli::cmd_work
