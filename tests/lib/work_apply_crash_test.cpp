// `apply` killed at each write step (a forked child under the fail points
// of test builds, the server a fake in memory): the next command that opens
// the worktree finds it as before or as after the apply, with the user's
// edits kept and no temporary file left.

#include <gtest/gtest.h>

#include "lib/work/apply.h"
#include "lib/worktree/journal.h"
#include "tests/lib/crash_steps.h"

namespace trov::record {
namespace {

using work_test::WorkFixture;

const std::map<std::string, std::string> kBase = {{"f0", "zero\n"},   {"f1", "one\n"},   {"f2", "two\n"},
                                                  {"f3", "three\n"},  {"f4", "four\n"},  {"d/f5", "five\n"},
                                                  {"d/f6", "six\n"},  {"both", "1\n2\n3\n4\n5\n"}};

TEST(ApplyCrash, KilledAtEachWriteStepTheNextCommandSeesBeforeOrAfter) {
  Uuid id;
  auto make = [&] {
    auto f = std::make_unique<WorkFixture>(12, kBase);
    id = f->add_changeset("A", 12,
                          {{"f0", "zero!\n"},
                           {"f1", "one!\n"},
                           {"f2", std::nullopt},
                           {"d/f5", std::nullopt},
                           {"new1", "new one\n"},
                           {"d/e/new2", "new two\n"},
                           {"both", "1\n2\n3\n4\nfive\n"}},
                          kBase)
             .id;
    f->write("both", "ONE\n2\n3\n4\n5\n");  // an edit the apply merges with its own
    f->write("mine.txt", "untracked\n");
    return f;
  };
  crash_test::kill_at_every_step(make, [&](WorkFixture& f) {
    auto out = apply_changeset(f.ctx, id.to_string());
    if (out) {
      EXPECT_EQ(f.read("both"), "ONE\n2\n3\n4\nfive\n");
    }
    return out.has_value();
  });
}

// A file the user edits between the kill and the next command keeps the
// edit; the rest of the change is finished.
TEST(ApplyCrash, AFileEditedSinceTheKillKeepsTheEdit) {
  if (!platform::fail_points_compiled()) GTEST_SKIP() << "built without fail points";
  WorkFixture f(12, kBase);
  Uuid id = f.add_changeset("A", 12, {{"f0", "zero!\n"}, {"f1", "one!\n"}, {"f3", "three!\n"}}, kBase).id;
  // Killed at the first file step (after the journal and the scan's memo of
  // the folders): the journal is written, no file changed.
  ASSERT_FALSE(crash_test::run_killed_at(5, [&] { return apply_changeset(f.ctx, id.to_string()).has_value(); }));
  ASSERT_TRUE(std::filesystem::exists(worktree::journal_path(f.root)));
  ASSERT_EQ(f.read("f0"), "zero\n");
  f.write("f1", "my edit\n");
  EXPECT_EQ(crash_test::seen(f.ctx), "seq 12\napplied A\nmodified f1\n");
  EXPECT_EQ(f.read("f0"), "zero!\n");
  EXPECT_EQ(f.read("f1"), "my edit\n");
  EXPECT_EQ(f.read("f3"), "three!\n");
  EXPECT_FALSE(std::filesystem::exists(worktree::journal_path(f.root)));
}

// A write that fails part-way (a folder of the user's stands where the
// changeset adds a file) leaves the files as they were and no change open.
TEST(ApplyCrash, AFailedStepPutsBackWhatWasDone) {
  WorkFixture f(12, kBase);
  Uuid id = f.add_changeset("A", 12, {{"both", "1\n2\n3\n4\nfive\n"}, {"f0", "zero!\n"}, {"z", "a file\n"}}, kBase).id;
  f.write("both", "ONE\n2\n3\n4\n5\n");
  f.write("z/mine.txt", "in the way\n");
  crash_test::Files before = crash_test::files_of(f.root);
  std::string seen_before = crash_test::seen(f.ctx);
  auto out = apply_changeset(f.ctx, id.to_string());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "cannot write z: a directory is in the way");
  EXPECT_EQ(crash_test::files_of(f.root), before);
  EXPECT_FALSE(std::filesystem::exists(worktree::journal_path(f.root)));
  EXPECT_EQ(crash_test::seen(f.ctx), seen_before);
  EXPECT_FALSE(crash_test::temps_left(f.root));
}

}  // namespace
}  // namespace trov::record
