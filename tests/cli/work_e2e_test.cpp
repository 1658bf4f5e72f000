// The everyday commands run as the real executable on a worktree at seq 0
// whose server cannot be reached: start a changeset, edit, see the hunks,
// record, and read the status as JSON.

#include <gtest/gtest.h>

#include <fstream>

#include "cli/json_value.h"
#include "lib/local/gc.h"
#include "tests/cli/cli_process.h"
#include "tests/lib/record_fixture.h"

namespace trov {
namespace {

using record_test::Fixture;
using test::run_trov;

// Builds twenty numbered lines and marks up to two of them as edited. Counting starts at 1, so
// passing 0 marks none: lines(0, 0) is the untouched file, and lines(3, 17) changes the third and
// the seventeenth line.
std::string lines(int edited_a, int edited_b) {
  std::string t;
  for (int i = 1; i <= 20; ++i) {
    t += "line " + std::to_string(i);
    if (i == edited_a || i == edited_b) t += " edited";
    t += "\n";
  }
  return t;
}

class WorkE2E : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test starts with its own
  // worktree holding the unedited notes.txt.
  Fixture fx{{{"notes.txt", lines(0, 0)}}};
  // TROV_HOME points the child process at the fixture's configuration folder, so the executable
  // and the in-process fixture work with the same settings.
  std::map<std::string, std::string> env() {
    return {{"TROV_HOME", fx.ctx().client.config_dir.string()}, {"TROV_NO_UPDATE_CHECK", "1"},
            {"TROV_NO_UPDATE_HINT", "1"}};
  }
  test::Ran trov(const std::vector<std::string>& args) { return run_trov(args, fx.root(), env()); }
};

TEST_F(WorkE2E, NewDiffRecordStatusOffline) {
  auto started = trov({"new", "x"});
  ASSERT_EQ(started.status, 0) << started.err;
  // rfind with position 0 can only match at the very start, so comparing its result with 0 is a
  // "starts with" check. The tests below use the same form.
  EXPECT_EQ(started.out.rfind("Started draft changeset `", 0), 0u) << started.out;
  EXPECT_NE(started.out.find("` **x** (now current).\n\n"), std::string::npos) << started.out;
  // Starting a changeset also reports a record step; nothing has been edited yet, hence zero
  // files.
  EXPECT_NE(started.out.find("Recorded 0 file(s) in `"), std::string::npos) << started.out;

  // Thirteen unchanged lines lie between the two edits, enough to keep them in separate hunks with
  // the usual three lines of context.
  fx.write("notes.txt", lines(3, 17));
  auto diff = trov({"diff"});
  ASSERT_EQ(diff.status, 0) << diff.err;
  EXPECT_EQ(diff.out.rfind("```diff\n", 0), 0u) << diff.out;
  auto json_diff = trov({"--json", "diff"});
  ASSERT_EQ(json_diff.status, 0) << json_diff.err;
  auto parsed = json::parse(json_diff.out);
  ASSERT_TRUE(parsed) << json_diff.out;
  const json::Value* hunks = parsed->find("hunks");
  // Checks both that the key exists and that it holds an array, because the following lines
  // dereference the two pointers.
  ASSERT_TRUE(hunks && hunks->as_array());
  ASSERT_EQ(hunks->as_array()->size(), 2u);
  // The ids come from the JSON run and are looked up in the output of the earlier text run. They
  // can only match if an id stays the same between runs while the file is unchanged.
  for (const auto& h : *hunks->as_array()) {
    const std::string id = *h.find("id")->as_string();
    EXPECT_EQ(id.size(), 8u);
    EXPECT_NE(diff.out.find(id), std::string::npos) << "hunk id " << id << " not shown";
  }
  EXPECT_NE(diff.out.find("**Next:**\n- `trov record h"), std::string::npos) << diff.out;

  // An unreachable server does not fail the command: recording is local, so the exit status stays
  // 0 and the text says the sending is queued.
  auto recorded = trov({"record"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_NE(recorded.out.find(" — server unreachable; queued for the next `trov sync`.\n- modified `notes.txt`\n"),
            std::string::npos)
      << recorded.out;

  auto st = trov({"--json", "status"});
  ASSERT_EQ(st.status, 0) << st.err;
  auto status = json::parse(st.out);
  ASSERT_TRUE(status) << st.out;
  const json::Value* current = status->find("current");
  ASSERT_TRUE(current && current->as_string());
  const json::Value* applied = status->find("applied");
  ASSERT_TRUE(applied && applied->as_array());
  ASSERT_EQ(applied->as_array()->size(), 1u);
  const json::Value& entry = applied->as_array()->front();
  EXPECT_EQ(*entry.find("id")->as_string(), *current->as_string());
  EXPECT_EQ(*entry.find("current")->as_bool(), true);
  EXPECT_EQ(*entry.find("sync")->as_string(), "not synced");
  // The server has not taken this changeset yet, so its version is null rather than a number.
  EXPECT_TRUE(entry.find("version")->is_null());
}

TEST_F(WorkE2E, SyncOfflineKeepsWork) {
  // This changeset is the pending work that makes the offline sync end with status 0. The next
  // test leaves it out and gets status 1.
  ASSERT_EQ(trov({"new", "x"}).status, 0);
  auto synced = trov({"sync"});
  EXPECT_EQ(synced.status, 0) << synced.err;
  // Matching stops after the address and colon, which leaves the transport's own wording of the
  // failure unpinned.
  EXPECT_EQ(synced.out.rfind("Server unreachable — nothing synced. Local work is kept and will sync later.\n"
                             "- cannot reach http://127.0.0.1:9: ",
                             0),
            0u)
      << synced.out;
  EXPECT_EQ(synced.out.find("in flight"), std::string::npos);
}

TEST_F(WorkE2E, SyncOfflineWithNothingPendingSaysSo) {
  auto synced = trov({"sync"});
  EXPECT_EQ(synced.status, 1);
  // The failure goes to standard error alone, so a script that reads standard output gets nothing.
  EXPECT_EQ(synced.out, "");
  EXPECT_NE(synced.err.find("nothing was pending to send, and the server could not be reached (cannot reach "
                            "http://127.0.0.1:9: "),
            std::string::npos)
      << synced.err;
  auto as_json = trov({"--json", "sync"});
  EXPECT_EQ(as_json.status, 1);
  EXPECT_NE(as_json.err.find("\"offline\""), std::string::npos) << as_json.err;
}

TEST_F(WorkE2E, ServerCommandsPrintTheOfflineError) {
  // The first element names its type so that the compiler can deduce the type of the list; the
  // other two convert to it.
  for (std::vector<std::string> args : {std::vector<std::string>{"list"}, {"land"}, {"check"}}) {
    // All three rounds share one worktree, so each starts another changeset with its own title,
    // such as "xland", before running its command.
    ASSERT_EQ(trov({"new", "x" + args[0]}).status, 0);
    auto r = trov(args);
    EXPECT_EQ(r.status, 1) << args[0] << ": " << r.out;
    EXPECT_NE(r.err.find("cannot reach http://127.0.0.1:9"), std::string::npos) << args[0] << ": " << r.err;
  }
}

TEST_F(WorkE2E, SeriesCheckOfflineLeavesANote) {
  auto first = trov({"--json", "new", "base"});
  ASSERT_EQ(first.status, 0) << first.err;
  auto j = json::parse(first.out);
  ASSERT_TRUE(j) << first.out;
  const std::string id = *j->find("id")->as_string();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(*j->find("changeset")->find("id")->as_string(), id);
  // A null pointer from find means the key is absent, which differs from a key that holds JSON
  // null.
  EXPECT_EQ(j->find("needs_topic"), nullptr);

  // The first eight characters of the id are enough for `--after` to find the base changeset.
  auto second = trov({"new", "on top", "--after", id.substr(0, 8), "--ready"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out.rfind("Started ready changeset `", 0), 0u) << second.out;
  EXPECT_NE(second.out.find("** (now current), building on `" + id.substr(0, 8) + "`.\n"), std::string::npos)
      << second.out;
  // The topic check needs the server. Its failure only adds this note; the ready changeset has
  // already been reported as started, with status 0.
  EXPECT_NE(second.out.find("\nCould not check the series' topic (cannot reach http://127.0.0.1:9"), std::string::npos)
      << second.out;
}

TEST_F(WorkE2E, WorktreeListShowsAMissingOne) {
  auto store = fx.store();
  // Resolving symbolic links first registers the folder under its real path, which matters where
  // the temporary directory is itself a link.
  ASSERT_TRUE(local::add_worktree(store, std::filesystem::canonical(fx.root())));
  // Only the entry is added; no folder of that name is created, so the listing has a missing
  // worktree to show.
  ASSERT_TRUE(local::add_worktree(store, fx.root().parent_path() / "gone"));
  ASSERT_EQ(trov({"new", "x"}).status, 0);
  auto r = trov({"worktree", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("## Worktrees of demo (sharing `" + fx.ctx().client.data_dir.string() + "/stores/", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("- `" + (fx.root().parent_path() / "gone").string() + "` (missing)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("` (here) — seq 0, 1 applied, current `"), std::string::npos) << r.out;
  auto j = trov({"--json", "worktree", "list"});
  auto parsed = json::parse(j.out);
  ASSERT_TRUE(parsed && parsed->as_array()) << j.out;
  // Two worktrees are registered, but the JSON leaves the missing one out, as the rendering test
  // for the list also expects.
  EXPECT_EQ(parsed->as_array()->size(), 1u);
}

TEST_F(WorkE2E, CheckoutWithoutSigningInSaysHow) {
  // The command runs outside the fixture's worktree, so the server has to come from the
  // configuration and the project from the argument.
  test::TempDir elsewhere;
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the child process reads it.
  std::ofstream(fx.ctx().client.config_dir / "config.json") << R"({"default_server":"http://127.0.0.1:9"})";
  auto r = run_trov({"checkout", "acme.dev/app"}, elsewhere.path(), env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("**Error:** could not check out acme.dev/app from http://127.0.0.1:9 without signing in (cannot "
                        "reach http://127.0.0.1:9",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("run `trov login http://127.0.0.1:9` first (it prints a link to approve in the web UI), or set "
                       "TROV_TOKEN"),
            std::string::npos)
      << r.err;
  // A refused checkout must not leave a folder behind; it would have been named after the last
  // segment of the project.
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "app"));
}

}  // namespace
}  // namespace trov
