// Damaged or unwritable state, through the real executable: each reading
// error names its file, a damaged undo entry does not stop the listing,
// status and diff run on a read-only disk, stale temporary files go, and a
// command that fails before changing anything leaves no undo point.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/fail_point.h"
#include "platform/fs.h"
#include "tests/cli/cli_process.h"
#include "tests/lib/record_fixture.h"

namespace trov {
namespace {

namespace fs = std::filesystem;
using record_test::Fixture;
using test::Ran;
using test::run_trov;

class StateFiles : public ::testing::Test {
 protected:
  Fixture fx{{"a.txt", "a\n"}, {"b.txt", "b\n"}};
  Ran trov(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env{{"TROV_HOME", fx.ctx().client.config_dir.string()},
                                           {"TROV_NO_UPDATE_CHECK", "1"},
                                           {"TROV_NO_UPDATE_HINT", "1"}};
    env.insert(extra.begin(), extra.end());
    return run_trov(args, fx.root(), env);
  }
  Ran ok(const std::vector<std::string>& args) {
    Ran r = trov(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
  fs::path dot(const std::string& name) { return fx.root() / ".trov" / name; }
  // A changeset with one recorded file, as `new` leaves it.
  void with_changeset() {
    fx.write("c.txt", "c\n");
    ok({"new", "A"});
  }
};

TEST_F(StateFiles, AMissingAppliedJsonIsAnErrorThatSaysHowToRecover) {
  with_changeset();
  fs::remove(dot("applied.json"));
  Ran r = trov({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "**Error:** " + dot("applied.json").string() +
                       " is missing, but worktree.json lists 1 applied changeset(s)\n\n"
                       "**Next:** `trov undo` puts the worktree back as it was before the last command; or check the "
                       "project out again elsewhere with `trov checkout`\n");
  // Nothing took the changeset's file in as an unrecorded edit.
  EXPECT_EQ(trov({"record"}).status, 1);
  // The undo goes back to before `new`, which it can.
  ok({"undo"});
  Ran st = ok({"status"});
  EXPECT_NE(st.out.find("- added `c.txt`"), std::string::npos) << st.out;
}

TEST_F(StateFiles, ABrokenWorktreeJsonIsNamed) {
  record_test::put(dot("worktree.json"), "");
  Ran r = trov({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "**Error:** parsing " + dot("worktree.json").string() +
                       ": EOF while parsing a value at line 1 column 0\n");
}

TEST_F(StateFiles, AStoreThatCannotBeOpenedIsNamed) {
  fs::path store = fx.store().dir() / "store.db";
  fs::remove_all(store.parent_path());
  fs::create_directories(store);  // a directory where the database goes
  Ran r = trov({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "**Error:** opening " + store.string() + ": unable to open database file\n");
}

TEST_F(StateFiles, ADamagedUndoEntryIsNamedAndTheOthersAreListed) {
  ok({"new", "A"});
  fx.write("a.txt", "edit\n");
  ok({"record"});
  fs::path second = dot("ops") / "0000000002.json";
  ASSERT_TRUE(fs::exists(second));
  record_test::put(second, "{\"id\": 2,");
  Ran r = ok({"undo", "--list"});
  EXPECT_NE(r.out.find("- #1 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("`trov new A`"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("- damaged entry: parsing " + second.string() + ": EOF while parsing a value at line 1 column 9\n"),
            std::string::npos)
      << r.out;
}

TEST_F(StateFiles, AFailedCommandThatChangedNothingLeavesNoUndoPoint) {
  ok({"new", "A"});
  Ran bad = trov({"unapply", "ffffffff"});
  EXPECT_EQ(bad.status, 1);
  Ran list = ok({"undo", "--list"});
  EXPECT_EQ(list.out.find("unapply"), std::string::npos) << list.out;
  Ran undo = ok({"undo"});
  EXPECT_EQ(undo.out, "Undid `trov new A`.\n");
}

TEST_F(StateFiles, StaleTemporaryFilesAreNeitherReportedNorKept) {
  std::string stale = platform::temp_name("a.txt", 2000000000, 0);
  record_test::put(fx.root() / "sub" / stale, "half written");
  record_test::put(dot(platform::temp_name("worktree.json", 2000000000, 1)), "{");
  Ran st = ok({"status"});
  EXPECT_NE(st.out.find("No unrecorded changes."), std::string::npos) << st.out;
  EXPECT_FALSE(fs::exists(fx.root() / "sub" / stale));
  EXPECT_FALSE(fs::exists(dot(platform::temp_name("worktree.json", 2000000000, 1))));
}

TEST_F(StateFiles, StatusAndDiffRunOnAFullDisk) {
  if (!platform::fail_points_compiled()) GTEST_SKIP() << "built without fail points";
  fx.write("a.txt", "edited\n");
  const std::map<std::string, std::string> full{{"TROV_FAIL_NOSPACE_AT", "1"}};
  Ran st = trov({"status"}, full);
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("- modified `a.txt`"), std::string::npos) << st.out;
  Ran diff = trov({"diff"}, full);
  EXPECT_EQ(diff.status, 0) << diff.err;
  EXPECT_NE(diff.out.find("+edited"), std::string::npos) << diff.out;
  Ran rec = trov({"new", "A"}, full);
  EXPECT_EQ(rec.status, 1);
  EXPECT_NE(rec.err.find("No space left on device"), std::string::npos) << rec.err;
}

// The home (worktree and store) bind-mounted read-only on itself; skipped
// where mounting is not allowed.
TEST_F(StateFiles, StatusAndDiffRunOnAReadOnlyDisk) {
  fx.write("a.txt", "edited\n");
  ok({"status"});  // the cached stats are saved once
  fx.write("b.txt", "edited too\n");
  fs::path home = fx.ctx().client.config_dir;
  if (::mount(home.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "cannot mount here";
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{home};
  ASSERT_EQ(::mount(nullptr, home.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  Ran st = ok({"status"});
  EXPECT_NE(st.out.find("- modified `a.txt`"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("- modified `b.txt`"), std::string::npos) << st.out;
  Ran diff = ok({"diff"});
  EXPECT_NE(diff.out.find("+edited too"), std::string::npos) << diff.out;
  // What would be written to the store says which file could not take it.
  Ran rec = trov({"new", "A"});
  EXPECT_EQ(rec.status, 1);
  fs::path store = fx.store().dir() / "store.db";
  EXPECT_EQ(rec.err, "warning: could not record an undo point for new: storing a.txt: writing " + store.string() +
                         ": attempt to write a readonly database\n**Error:** writing " +
                         (fx.root() / ".trov" / "change.json").string() + ": Read-only file system\n")
      << rec.err;
}

}  // namespace
}  // namespace trov
