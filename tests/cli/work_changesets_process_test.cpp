// The changeset commands run as the real executable on a worktree at seq 0
// whose server cannot be reached, and the role values of `token create`.

#include <gtest/gtest.h>

#include <regex>

#include "cli/json_value.h"
#include "tests/cli/cli_process.h"
#include "tests/lib/record_fixture.h"

namespace trov {
namespace {

using record_test::Fixture;
using test::run_trov;

// Runs the changeset commands through the real executable with no server to reach, and checks
// which ones work offline, which refuse early and what each prints. The fixture's methods run a
// command in its worktree and create a changeset to work on, whose id the tests then pass in short
// or full form. Refusals are checked for their message and, for a refused `new`, for leaving
// nothing behind. The last test needs no worktree, as it is about parsing one option of `token
// create`.
class WorkChangesetsProcess : public ::testing::Test {
 protected:
  Fixture fx{{{"notes.txt", "one\ntwo\n"}}};
  // TROV_HOME points the executable at the fixture's own configuration directory.
  std::map<std::string, std::string> env() {
    return {{"TROV_HOME", fx.ctx().client.config_dir.string()}, {"TROV_NO_UPDATE_CHECK", "1"},
            {"TROV_NO_UPDATE_HINT", "1"}};
  }
  test::Ran trov(const std::vector<std::string>& args) { return run_trov(args, fx.root(), env()); }

  // A new changeset's full id.
  std::string start(const std::string& title) {
    auto r = trov({"--json", "new", title});
    EXPECT_EQ(r.status, 0) << r.err;
    auto v = json::parse(r.out);
    EXPECT_TRUE(v && v->find("id")) << r.out;
    // A failed EXPECT does not stop the test, so a missing id gives an empty string here and is
    // not dereferenced.
    return v && v->find("id") ? *v->find("id")->as_string() : std::string();
  }
};

TEST_F(WorkChangesetsProcess, EditOfALocalOnlyChangesetWorksOffline) {
  std::string id = start("First try");
  auto r = trov({"edit", id.substr(0, 8), "--title", "Better title"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Updated `" + id.substr(0, 8) + "` Better title (in personal).\n");
  // The second edit sets only the description, so the title from the first edit must still be
  // there.
  auto json = trov({"--json", "edit", id, "-d", "Why"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto v = json::parse(json.out);
  ASSERT_TRUE(v) << json.out;
  EXPECT_EQ(*v->find("title")->as_string(), "Better title");
  EXPECT_EQ(*v->find("description")->as_string(), "Why");
}

TEST_F(WorkChangesetsProcess, NewWithATaskIsRefusedBeforeAnythingIsMade) {
  // The first list names its type because nested braces alone would give the compiler nothing to
  // deduce the element type from.
  for (std::vector<std::string> args : {std::vector<std::string>{"new", "x", "--task", "12"},
                                        {"new", "x", "--task", "12", "--completes"}}) {
    auto r = trov(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "**Error:** `trov new --task` is not available in this build yet\n");
  }
  // Three traces are checked: no changeset in the store, no current changeset, and no entry in the
  // undo log.
  auto listed = local::list_changesets(fx.store());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(fx.load().state.current);
  std::error_code ec;
  // The directory may be missing or empty. The existence test comes first because is_empty throws
  // on a missing path.
  EXPECT_TRUE(!std::filesystem::exists(fx.root() / ".trov" / "ops", ec) ||
              std::filesystem::is_empty(fx.root() / ".trov" / "ops"));
}

TEST_F(WorkChangesetsProcess, MoveToAPathIsRefusedBeforeAnythingIsSent) {
  std::string id = start("x");
  // The full path stands for what a shell makes of a leading ~, and the message has to name that
  // cause.
  auto r = trov({"move", id, "/home/ana/design"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("namespace \"/home/ana/design\" looks like a path: the shell expanded a leading ~"),
            std::string::npos)
      << r.err;
}

TEST_F(WorkChangesetsProcess, ResolveRefusals) {
  std::string id = start("x");
  auto none = trov({"resolve", id});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("choose one of --merge, --mine or --theirs"), std::string::npos) << none.err;
  auto two = trov({"resolve", id, "--mine", "--theirs"});
  // Two choices at once must give exactly the same error as none.
  EXPECT_EQ(two.err, none.err);
  // The changeset was made without a server, so there is no server version to merge with or to
  // take.
  auto merge = trov({"resolve", id, "--merge"});
  EXPECT_EQ(merge.status, 1);
  EXPECT_NE(merge.err.find("this changeset was never on the server"), std::string::npos) << merge.err;
  auto theirs = trov({"resolve", id, "--theirs"});
  EXPECT_NE(theirs.err.find("this changeset was never on the server"), std::string::npos) << theirs.err;
  // A valid choice does not help when the id matches no local changeset.
  auto unknown = trov({"resolve", "deadbeef", "--mine"});
  EXPECT_NE(unknown.err.find("no local record of that changeset"), std::string::npos) << unknown.err;
}

TEST_F(WorkChangesetsProcess, UnapplyKeepsTheRecordAndSwitchThenRefuses) {
  std::string id = start("x");
  std::string sid = id.substr(0, 8);
  auto r = trov({"unapply", sid});
  ASSERT_EQ(r.status, 0) << r.err;
  // The changeset is empty, so unapplying it writes no files.
  EXPECT_EQ(r.out, "Unapplied `" + sid + "` (0 files written). Its record is kept; `trov apply " + sid +
                       "` brings it back.\n");
  // The record still exists but is no longer applied, so it cannot be made the current changeset.
  auto json = trov({"--json", "switch", sid});
  EXPECT_NE(json.status, 0);
}

TEST_F(WorkChangesetsProcess, ServerCommandsReportTheOfflineError) {
  for (std::vector<std::string> args : {std::vector<std::string>{"log"}, {"blame", "notes.txt"}, {"show", "@1"},
                                        {"topic", "list"}, {"image", "list"}}) {
    auto r = trov(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("cannot reach http://127.0.0.1:9"), std::string::npos) << args[0] << ": " << r.err;
    // Nothing may reach standard output before the failure; the error goes to standard error
    // alone.
    EXPECT_EQ(r.out, "") << args[0];
  }
}

TEST_F(WorkChangesetsProcess, DaemonOncePrintsTheOfflineLineAndNothingElse) {
  // A single pass without a server counts as success, so the status is 0.
  auto r = trov({"daemon", "--once"});
  ASSERT_EQ(r.status, 0) << r.err;
  // regex_match must cover the whole output, so any extra line fails the test; the digit classes
  // stand for the time of day, which varies.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9] offline; edits stay batched locally until the server is "
                        "reachable\n")))
      << r.out;
}

TEST_F(WorkChangesetsProcess, DaemonLoopStartsThenSaysOfflineOnce) {
  // Stopped from outside after a few passes, as Ctrl-C would.
  auto r = run_trov({"2", TROV_TEST_BIN, "daemon", "--interval", "0", "--record"}, fx.root(), env(), "/usr/bin/timeout");
  std::string root = fx.root().string();
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("[0-9:]{8} trov daemon watching .+ \\(sync every 0s, recording edits into the current "
                        "changeset\\)\\. Ctrl-C to stop\\.\n"
                        "[0-9:]{8} offline; edits stay batched locally until the server is reachable\n")))
      << r.out << r.err;
}

TEST(WorkRoleValues, ScopeIsCheckedWhileParsing) {
  // Any existing directory will do, since a bad scope is refused while the arguments are parsed.
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  struct Case {
    std::string value;
    std::string line;
  } cases[] = {
      {"Admin", "invalid value 'Admin' for '--scope <SCOPE>': unknown role \"Admin\" (use viewer, developer or admin)"},
      {" read", "invalid value ' read' for '--scope <SCOPE>': unknown role \" read\" (use viewer, developer or admin)"},
      {"", "invalid value '' for '--scope <SCOPE>': unknown role \"\" (use viewer, developer or admin)"},
      {"a\"b\\c", "invalid value 'a\"b\\c' for '--scope <SCOPE>': unknown role \"a\\\"b\\\\c\" (use viewer, developer "
                  "or admin)"},
  };
  for (const auto& c : cases) {
    auto r = run_trov({"token", "create", "--scope", c.value}, dir, {{"TROV_NO_UPDATE_CHECK", "1"}});
    // Status 2 marks a usage error, apart from the 1 that commands return when they fail while
    // running.
    EXPECT_EQ(r.status, 2) << c.value;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << c.value << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Accepted words get past the parser (the command itself then runs).
  for (const char* word : {"read", "viewer", "write", "developer", "admin"}) {
    auto r = run_trov({"token", "create", "--scope", word}, dir, {{"TROV_NO_UPDATE_CHECK", "1"}});
    EXPECT_NE(r.status, 2) << word << ": " << r.err;
  }
}

}  // namespace
}  // namespace trov
