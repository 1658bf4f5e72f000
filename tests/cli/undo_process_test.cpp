// `new`, an edit, `record`, `undo` and `redo` run as the real executable on a
// worktree whose server cannot be reached.

#include <gtest/gtest.h>

#include "cli/json_value.h"
#include "tests/cli/cli_process.h"
#include "tests/lib/record_fixture.h"

namespace trov {
namespace {

using record_test::Fixture;
using test::run_trov;

// Drives new, record, undo and redo through the real executable and checks both the worktree and
// the printed text after each step. Every call is a separate process, so the undo log and the
// changesets carry over only through what is on disk. The first test walks the history forward and
// back again, comparing whole status texts saved on the way. The other two cover an undo log that
// cannot be created and a record that finds nothing to do.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(UndoProcess, NewEditRecordThenUndoAndRedo) {
  Fixture fx{{{"notes.txt", "one\ntwo\n"}}};
  std::map<std::string, std::string> env{{"TROV_HOME", fx.ctx().client.config_dir.string()},
                                         {"TROV_NO_UPDATE_CHECK", "1"},
                                         {"TROV_NO_UPDATE_HINT", "1"}};
  // Binds the worktree and environment, so that each call below differs only in its arguments.
  auto trov = [&](const std::vector<std::string>& args) { return run_trov(args, fx.root(), env); };
  auto status = [&] {
    auto r = trov({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  // Three status texts are kept, at the start, after the edit and after the record; each undo or
  // redo must bring one of them back exactly.
  std::string status_start = status();

  auto made = trov({"--json", "new", "Better notes"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "");
  auto v = json::parse(made.out);
  ASSERT_TRUE(v && v->find("id")) << made.out;
  // The printed messages use the first eight characters of the id, while the JSON gives it whole.
  std::string sid = v->find("id")->as_string()->substr(0, 8);

  fx.write("notes.txt", "one\ntwo\nthree\n");
  std::string status_edited = status();
  EXPECT_TRUE(has(status_edited, "- modified `notes.txt`")) << status_edited;
  auto rec = trov({"record"});
  ASSERT_EQ(rec.status, 0) << rec.err;
  EXPECT_EQ(rec.err, "");  // no warning: the undo point was recorded
  std::string status_recorded = status();
  EXPECT_TRUE(has(status_recorded, "No unrecorded changes.")) << status_recorded;
  EXPECT_TRUE(has(status_recorded, "(1 files)")) << status_recorded;

  auto list = trov({"undo", "--list"});
  ASSERT_EQ(list.status, 0) << list.err;
  // An entry keeps the command line as it was given, the --json flag included, with the title
  // unquoted.
  EXPECT_TRUE(has(list.out, "- #2 ") && has(list.out, "`trov record`") && has(list.out, "- #1 ") &&
              has(list.out, "`trov --json new Better notes`"))
      << list.out;
  // Entry 2 must stand before entry 1, as the list is newest first.
  EXPECT_LT(list.out.find("#2"), list.out.find("#1"));

  // Undo the record: the edit is an unrecorded edit again.
  auto undo = trov({"undo"});
  ASSERT_EQ(undo.status, 0) << undo.err;
  EXPECT_EQ(undo.out, "Undid `trov record`.\nCurrent changeset: `" + sid +
                          "` Better notes.\nRestored edits sync with your next command (or `trov sync`).\n");
  // The edit was made before the record ran, so undoing the record leaves the file's text alone.
  EXPECT_EQ(fx.read("notes.txt"), "one\ntwo\nthree\n");
  EXPECT_EQ(status(), status_edited);
  EXPECT_TRUE(has(trov({"undo", "--list"}).out, "`trov redo` would redo `trov record`."));

  // Redo it: recorded once more.
  auto redo = trov({"redo"});
  ASSERT_EQ(redo.status, 0) << redo.err;
  EXPECT_TRUE(has(redo.out, "Redid `trov record`.\n")) << redo.out;
  EXPECT_EQ(fx.read("notes.txt"), "one\ntwo\nthree\n");
  EXPECT_EQ(status(), status_recorded);
  // The only undone command has been redone, so a second redo has nothing left and fails.
  auto again = trov({"redo"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(has(again.err, "nothing to redo")) << again.err;

  // Undo both: before `new` there was no changeset and no edit.
  ASSERT_EQ(trov({"undo"}).status, 0);
  // The redo made the record undoable again, so it takes two undos to get back to before `new`.
  auto first = trov({"undo"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Undid `trov --json new Better notes`.\n");
  // The third line was written after `new`, so going back to before it removes that line from the
  // file too.
  EXPECT_EQ(fx.read("notes.txt"), "one\ntwo\n");
  EXPECT_EQ(status(), status_start);
  // The changeset's record is gone as well; it is looked up by the full id, not the short one.
  EXPECT_FALSE(fx.record_of(*Uuid::parse(*v->find("id")->as_string())));
  auto none = trov({"undo"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(has(none.err, "nothing to undo")) << none.err;
}

TEST(UndoProcess, AnUndoPointThatCannotBeWrittenWarnsAndTheCommandRuns) {
  Fixture fx{{{"notes.txt", "one\n"}}};
  std::map<std::string, std::string> env{{"TROV_HOME", fx.ctx().client.config_dir.string()},
                                         {"TROV_NO_UPDATE_CHECK", "1"},
                                         {"TROV_NO_UPDATE_HINT", "1"}};
  // A plain file takes the place of the log's directory, so creating that directory fails.
  record_test::put(fx.root() / ".trov" / "ops", "a file where the log should be");
  auto r = run_trov({"new", "x"}, fx.root(), env);
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind with position 0 matches only at the start, so this checks the beginning of the warning
  // and leaves the system's own error text after it open.
  EXPECT_EQ(r.err.rfind("warning: could not record an undo point for new: creating " +
                            (fx.root() / ".trov" / "ops").string() + ": ",
                        0),
            0u)
      << r.err;
  EXPECT_TRUE(has(r.out, "x")) << r.out;
  // Listing still succeeds with the log unusable; it just shows no entries.
  auto listed = run_trov({"undo", "--list"}, fx.root(), env);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.find("- #"), std::string::npos) << listed.out;
}

TEST(UndoProcess, ARecordWithNothingToRecordLeavesNoUndoPoint) {
  Fixture fx{{{"notes.txt", "one\n"}}};
  std::map<std::string, std::string> env{{"TROV_HOME", fx.ctx().client.config_dir.string()},
                                         {"TROV_NO_UPDATE_CHECK", "1"},
                                         {"TROV_NO_UPDATE_HINT", "1"}};
  auto trov = [&](const std::vector<std::string>& args) { return run_trov(args, fx.root(), env); };
  // The edit comes before `new`, which takes it into the changeset, so the first record below
  // finds nothing left to record.
  fx.write("notes.txt", "one\ntwo\n");
  ASSERT_EQ(trov({"new", "Notes"}).status, 0);

  auto same = trov({"record"});
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.err, "");
  auto list = trov({"undo", "--list"});
  EXPECT_TRUE(has(list.out, "- #1 ") && !has(list.out, "- #2 ")) << list.out;

  // Now there is something to record, and its entry gets number 2: the empty record used up no
  // number.
  fx.write("notes.txt", "one\ntwo\nthree\n");
  ASSERT_EQ(trov({"record"}).status, 0);
  list = trov({"undo", "--list"});
  EXPECT_TRUE(has(list.out, "- #2 ") && has(list.out, "`trov record`")) << list.out;
  // The undo point holds the state from before the record.
  ASSERT_EQ(trov({"undo"}).status, 0);
  EXPECT_TRUE(has(trov({"status"}).out, "- modified `notes.txt`"));
}

}  // namespace
}  // namespace trov
