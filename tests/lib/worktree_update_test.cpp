/*
 * Exercises update_files, which takes the files on disk from one tree to another while keeping
 * local edits, and the path rules of the calls that read and write single files. The fixture puts
 * blobs in a memory store, writes the old tree through apply_path, and working() rescans the disk
 * so that the update can compare working, old and new contents. The tests then look at the disk,
 * the returned conflicts and count, and the index inside the worktree. The last test follows the
 * change journal from update_files to save.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/store.h"
#include "lib/worktree/file_map.h"
#include "lib/worktree/journal.h"
#include "lib/worktree/scan.h"
#include "lib/worktree/update.h"
#include "tests/lib/work_apply_fixture.h"
#include "tests/lib/worktree_fixture.h"

namespace trov::worktree {
namespace {

using worktree_test::get;
using worktree_test::put;
using worktree_test::TempDir;

class WorktreeUpdate : public ::testing::Test {
 protected:
  TempDir tmp;
  MemoryStore store;
  Worktree wt;
  // The worktree sits one level below tmp, which leaves room for siblings such as outside that a
  // write must not reach.
  void SetUp() override {
    wt.root = tmp.path() / "wt";
    std::filesystem::create_directories(wt.root);
  }
  // Stores the text before handing out its reference, because apply_path fails for a hash the
  // store does not hold.
  FileRef blob(const std::string& text, bool exec = false) { return FileRef{*store.put_blob(text), exec}; }
  // Scans anew at each call, so a test has to make its edits first and call this afterwards.
  FileMap working() {
    auto m = scan(wt);
    EXPECT_TRUE(m) << m.error().display();
    return *m;
  }
  // Writes the old tree's files as a checkout would.
  void checkout(const FileMap& tree) {
    for (const auto& [p, r] : tree) ASSERT_TRUE(apply_path(wt, store, p, r));
  }
};

// Each path stands for one case. The old and new trees say what changed on the incoming side, the
// edits on disk say what changed here, and a path that moved on one side only takes that side.
TEST_F(WorktreeUpdate, FollowsTheTreeAndKeepsEdits) {
  FileMap old_tree{{"same", blob("s\n")},
                   {"untouched", blob("u\n")},
                   {"deep/dir/gone", blob("g\n")},
                   {"edited", blob("1\n2\n3\n")},
                   {"clash", blob("c\n")},
                   {"both-deleted", blob("d\n")},
                   {"already", blob("a\n")},
                   {"deleted-here", blob("x\n")}};
  checkout(old_tree);
  put(wt.root / "same", "my edit\n");          // old == new: left alone
  put(wt.root / "edited", "one\n2\n3\n");      // merges cleanly with theirs
  put(wt.root / "clash", "mine\n");            // conflicts with theirs
  // Gone on both sides, so there is nothing to do and it is not counted as an update.
  std::filesystem::remove(wt.root / "both-deleted");
  put(wt.root / "already", "new a\n");         // already what the new tree holds
  std::filesystem::remove(wt.root / "deleted-here");  // and changed there: merged, ours absent

  FileMap new_tree = old_tree;
  new_tree["untouched"] = blob("u2\n", true);
  new_tree.erase("deep/dir/gone");
  new_tree["edited"] = blob("1\n2\nthree\n");
  new_tree["clash"] = blob("theirs\n");
  new_tree.erase("both-deleted");
  new_tree["already"] = blob("new a\n");
  new_tree["added"] = blob("+\n");
  new_tree["deleted-here"] = blob("y\n");

  // The last argument labels the incoming side; the links test below finds its label in a conflict
  // reason.
  auto r = update_files(wt, store, working(), old_tree, new_tree, "the tip");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(get(wt.root / "same"), "my edit\n");
  EXPECT_EQ(get(wt.root / "untouched"), "u2\n");
  EXPECT_TRUE(::access((wt.root / "untouched").c_str(), X_OK) == 0);
  // deep held nothing but dir/gone, so removing that file empties two levels. The pruning has to
  // stop at the worktree root.
  EXPECT_FALSE(std::filesystem::exists(wt.root / "deep"));  // emptied parents go
  EXPECT_TRUE(std::filesystem::exists(wt.root));
  EXPECT_EQ(get(wt.root / "edited"), "one\n2\nthree\n");
  // Both sides rewrote the only line, so the file gets conflict markers with the local side
  // labelled first.
  EXPECT_NE(get(wt.root / "clash").find("<<<<<<< working tree"), std::string::npos);
  EXPECT_EQ(get(wt.root / "added"), "+\n");
  // A file deleted here and changed there is a conflict as well. The two come out in path order.
  ASSERT_EQ(r->conflicts.size(), 2u);
  EXPECT_EQ(r->conflicts[0].path, "clash");
  EXPECT_EQ(r->conflicts[1].path, "deleted-here");
  // untouched, deep/dir/gone, edited, clash, added, deleted-here.
  EXPECT_EQ(r->updated, 6u);
  EXPECT_FALSE(wt.index.contains("deep/dir/gone"));
  EXPECT_TRUE(wt.index.contains("untouched"));
  // A merge result is written as a stored blob, and the index follows it.
  EXPECT_EQ(get(wt.root / "edited"), "one\n2\nthree\n");
  // The merged text was in neither tree and the test did not store it, so update_files must have
  // done so for the index to point at a blob that exists.
  EXPECT_EQ(wt.index.at("edited").blob, hash::blob_id(std::string_view("one\n2\nthree\n")));
  EXPECT_TRUE(*store.get_raw(hash::blob_id(std::string_view("one\n2\nthree\n"))));
}

TEST_F(WorktreeUpdate, LinksAndFileToDirectory) {
  FileMap old_tree{{"ln", FileRef{*store.put_blob("target-a"), false, true}}, {"a", blob("file\n")}};
  checkout(old_tree);
  // readlink does not end the text with a NUL, and EXPECT_STREQ needs one, hence the zeroed
  // buffer.
  char buf[64] = {};
  ASSERT_GT(::readlink((wt.root / "ln").c_str(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "target-a");
  // After this, ln differs in all three places: target-a in the old tree, mine on disk and
  // target-b in the new tree.
  std::filesystem::remove(wt.root / "ln");
  ASSERT_EQ(::symlink("mine", (wt.root / "ln").c_str()), 0);

  // a turns from a file into a directory, so the old file has to go before a/inner can be written.
  FileMap new_tree{{"ln", FileRef{*store.put_blob("target-b"), false, true}}, {"a/inner", blob("now a dir\n")}};
  auto r = update_files(wt, store, working(), old_tree, new_tree, "sync");
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->conflicts.size(), 1u);
  EXPECT_EQ(r->conflicts[0].reason, "symlink changed here and in sync; kept yours");
  EXPECT_EQ(std::filesystem::read_symlink(wt.root / "ln"), "mine");
  EXPECT_EQ(get(wt.root / "a" / "inner"), "now a dir\n");
  // The removal of a and the writing of a/inner make two; the link that was kept is not counted.
  EXPECT_EQ(r->updated, 2u);
}

TEST_F(WorktreeUpdate, HostilePathsNeverLeaveTheWorktree) {
  std::filesystem::create_directories(tmp.path() / "outside");
  // escape/x is spelled like an ordinary path, but following this link would put the file in
  // outside.
  ASSERT_EQ(::symlink((tmp.path() / "outside").c_str(), (wt.root / "escape").c_str()), 0);
  std::filesystem::create_directories(wt.root / ".trov");
  for (const char* bad : {"../x", ".trov/worktree.json", ".git/config", "a/../../x", "/abs", "escape/x"}) {
    // A good path travels with the bad one: a single refused path makes the whole update return an
    // error.
    FileMap new_tree{{"fine", blob("ok\n")}, {bad, blob("evil\n")}};
    auto r = update_files(wt, store, {}, {}, new_tree, "server");
    EXPECT_FALSE(r) << bad;
    // The single-file calls refuse these paths themselves, so the rule also holds for callers that
    // do not go through update_files.
    EXPECT_FALSE(apply_path(wt, store, bad, blob("evil\n"))) << bad;
    EXPECT_FALSE(write_file(wt.root, bad, "evil\n")) << bad;
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "outside"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "x"));
  EXPECT_FALSE(std::filesystem::exists(wt.root / ".trov" / "worktree.json"));
  // A link at the name itself is replaced, not written through.
  ASSERT_EQ(::symlink((tmp.path() / "outside" / "f").c_str(), (wt.root / "f").c_str()), 0);
  // The link points at a file that does not exist, so writing through it would create that file in
  // outside.
  ASSERT_TRUE(write_file(wt.root, "f", "here\n"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "outside" / "f"));
  EXPECT_EQ(get(wt.root / "f"), "here\n");
  // Reading does not follow a linked parent either.
  put(tmp.path() / "outside" / "secret", "s");
  auto read = read_file(wt, "escape/secret");
  // The call succeeds with an empty optional: content behind a linked parent is reported as
  // absent, not as an error.
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

TEST_F(WorktreeUpdate, DirectoryInTheWayAndMissingBlob) {
  std::filesystem::create_directories(wt.root / "d");
  auto w = write_file(wt.root, "d", "x");
  ASSERT_FALSE(w);
  // Even an empty directory is not replaced by a file.
  EXPECT_EQ(w.error().display(), "cannot write d: a directory is in the way");
  Hash missing;
  missing.bytes[0] = 9;
  auto a = apply_path(wt, store, "m", FileRef{missing});
  ASSERT_FALSE(a);
  ASSERT_TRUE(a.error().core_error());
}

// With no file to touch, the change journal (which holds the whole applied
// set) is written only when worktree.json or applied.json is to change: a
// sync that brings nothing leaves nothing to finish.
TEST(WorktreeUpdateJournal, WrittenOnlyWhenTheStateChanges) {
  work_test::WorkFixture f(12, {{"a", "1\n"}, {"d/b", "2\n"}});
  Worktree wt = f.load();
  local::LocalStore store = f.store();
  auto working = scan(wt);
  ASSERT_TRUE(working) << working.error().display();
  // Both trees are wt.base and the state was just loaded, so there is neither a file to touch nor
  // a state change to record.
  auto same = update_files(wt, store, *working, wt.base, wt.base, "tip");
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ(same->updated, 0u);
  EXPECT_FALSE(std::filesystem::exists(journal_path(f.root)));

  // Changed in memory only. The state now differs from the one on disk, which is enough for a
  // journal although no file moves.
  wt.state.base_seq = 13;
  auto moved = update_files(wt, store, *working, wt.base, wt.base, "tip");
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_TRUE(std::filesystem::exists(journal_path(f.root)));
  // save finishes the change: the journal goes away and a fresh load sees the new sequence number.
  ASSERT_TRUE(save(wt));
  EXPECT_FALSE(std::filesystem::exists(journal_path(f.root)));
  EXPECT_EQ(f.load().state.base_seq, 13u);
}

}  // namespace
}  // namespace trov::worktree
