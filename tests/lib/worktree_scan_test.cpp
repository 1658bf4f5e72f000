/*
 * Runs scans and walks over real files in a temporary folder and checks what comes back: the file
 * map, the skipped entries with their reasons, and the index. The index one scan leaves in the
 * worktree feeds the next, so several tests change files between scans. walk_files is also tested
 * by itself, because it keeps a memory of its own, the folder memo in .trov/dirs, which settles
 * only for folders left alone for a while; hence the sleeps. The last test needs no files and
 * checks ignore patterns alone.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "core/hash.h"
#include "lib/worktree/scan.h"
#include "lib/worktree/walk_memo.h"
#include "platform/fs.h"
#include "platform/ignore.h"
#include "tests/lib/worktree_fixture.h"

namespace trov::worktree {
namespace {

using worktree_test::put;
using worktree_test::TempDir;

// Gives each test an empty worktree whose base, index and view start out blank. The .trov folder
// made here appears in no expected set: a scan must leave it out of its files.
class WorktreeScan : public ::testing::Test {
 protected:
  TempDir tmp;
  Worktree wt;
  void SetUp() override {
    wt.root = tmp.path();
    std::filesystem::create_directories(wt.root / ".trov");
    put(wt.root / ".trov" / "worktree.json", "{}");
  }
  std::set<std::string> paths(const FileMap& m) {
    std::set<std::string> out;
    for (const auto& [p, r] : m) out.insert(p);
    return out;
  }
};

TEST_F(WorktreeScan, IgnoreRulesAndTrackedFiles) {
  put(tmp.path() / ".gitignore", "*.log\nbuild/\n/top-only\n");
  put(tmp.path() / "keep.txt", "k");
  put(tmp.path() / ".hidden", "h");
  put(tmp.path() / "a.log", "ignored");
  put(tmp.path() / "tracked.log", "ignored but tracked");
  put(tmp.path() / "build" / "out.o", "x");
  put(tmp.path() / "top-only", "x");
  put(tmp.path() / "sub" / "top-only", "kept: the pattern is anchored");
  // Three rules speak about sub/b.log: "*.log" at the root and "b.log" in sub/.gitignore ignore
  // it, and this line takes it back. The file is expected in the result, so .ignorepaths outranks
  // the .gitignore beside it.
  put(tmp.path() / "sub" / ".ignorepaths", "!b.log\n");
  put(tmp.path() / "sub" / "b.log", "re-included");
  put(tmp.path() / "sub" / ".gitignore", "b.log\n");
  put(tmp.path() / "deep" / "x" / "y.tmp", "x");
  put(tmp.path() / "deep" / ".ignorepaths", "**/*.tmp\n");
  put(tmp.path() / ".git" / "HEAD", "ref");
  put(tmp.path() / "sub" / ".trov", "a file named .trov");
  // A folder with its own .trov/worktree.json is another worktree, so it is skipped whole and
  // inner.txt must not show up.
  put(tmp.path() / "nested" / ".trov" / "worktree.json", "{}");
  put(tmp.path() / "nested" / "inner.txt", "x");
  // tracked.log matches "*.log" just as a.log does; being in the base is what keeps it in the
  // scan. The blank FileRef shows that the path alone decides this.
  wt.base["tracked.log"] = FileRef{};
  std::vector<platform::WalkSkip> skipped;
  auto m = scan(wt, &skipped);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(paths(*m), (std::set<std::string>{".gitignore", ".hidden", "keep.txt", "tracked.log", "sub/top-only",
                                              "sub/.ignorepaths", "sub/.gitignore", "sub/b.log",
                                              "deep/.ignorepaths"}));
  EXPECT_EQ(m->at("keep.txt").blob, hash::blob_id(std::string_view("k")));
  EXPECT_EQ(paths(*m).size(), wt.index.size());
  std::set<std::string> skipped_paths;
  for (const auto& s : skipped) skipped_paths.insert(s.rel);
  EXPECT_TRUE(skipped_paths.contains("nested"));
  EXPECT_TRUE(skipped_paths.contains(".git"));
  EXPECT_TRUE(skipped_paths.contains("build"));
  EXPECT_TRUE(skipped_paths.contains("sub/.trov"));
}

TEST_F(WorktreeScan, GitignoreAboveTheRootHasNoEffect) {
  TempDir outer;
  put(outer.path() / ".gitignore", "*\n");
  // The root moves one level below the folder with the .gitignore. Were that file read, its "*"
  // would ignore f and the result would be empty.
  wt.root = outer.path() / "wt";
  put(wt.root / "f", "x");
  auto m = scan(wt);
  ASSERT_TRUE(m);
  EXPECT_EQ(paths(*m), (std::set<std::string>{"f"}));
}

// The index follows the files exactly, whether files only come, only go,
// or both, and keeps the entries of files that stay.
TEST_F(WorktreeScan, IndexFollowsAddedAndRemovedFiles) {
  put(tmp.path() / "b.txt", "b");
  ASSERT_TRUE(scan(wt));
  // b.txt is never touched again, so its whole entry, stat fields included, must compare equal
  // after each step.
  IndexEntry b = wt.index.at("b.txt");
  struct Step {
    std::vector<std::string> add, remove;
    std::set<std::string> want;
  };
  const std::vector<Step> steps = {
      {{"a.txt", "d/c.txt"}, {}, {"a.txt", "b.txt", "d/c.txt"}},
      {{}, {"a.txt"}, {"b.txt", "d/c.txt"}},
      {{"a.txt"}, {"d/c.txt"}, {"a.txt", "b.txt"}},
  };
  // The index goes from 1 entry to 3, then 2, then 2 again. In the last step one file comes and
  // one goes, so the count stays the same and only the names show the change.
  for (const auto& step : steps) {
    // Each file holds its own path as text, which is why a.txt is later expected to hash as
    // "a.txt".
    for (const auto& p : step.add) put(tmp.path() / p, p);
    for (const auto& p : step.remove) std::filesystem::remove(tmp.path() / p);
    auto m = scan(wt);
    ASSERT_TRUE(m);
    EXPECT_EQ(paths(*m), step.want);
    std::set<std::string> indexed;
    for (const auto& [p, e] : wt.index) indexed.insert(p);
    EXPECT_EQ(indexed, step.want);
    EXPECT_EQ(wt.index.at("b.txt"), b);
    if (step.want.contains("a.txt")) {
      EXPECT_EQ(wt.index.at("a.txt").blob, hash::blob_id(std::string_view("a.txt")));
    }
  }
}

TEST_F(WorktreeScan, StatCacheSavesReading) {
  put(tmp.path() / "f.txt", "one");
  put(tmp.path() / "gone.txt", "bye");
  auto first = scan(wt);
  ASSERT_TRUE(first);
  // Same size and time: the cache is trusted and the file is not read.
  struct stat st {};
  ::stat((tmp.path() / "f.txt").c_str(), &st);
  // "two" is as long as "one", so once the times are put back, size and modification time match
  // the index entry again. The second scan must then report the blob of "one", which proves that
  // it did not read the file.
  put(tmp.path() / "f.txt", "two");
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, (tmp.path() / "f.txt").c_str(), times, 0);
  std::filesystem::remove(tmp.path() / "gone.txt");
  auto second = scan(wt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("f.txt").blob, first->at("f.txt").blob);
  EXPECT_FALSE(second->contains("gone.txt"));
  EXPECT_FALSE(wt.index.contains("gone.txt"));
  // A time before 1970 is 0.
  struct timespec old_times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.path() / "f.txt").c_str(), old_times, 0), 0);
  ASSERT_TRUE(scan(wt));
  EXPECT_EQ(wt.index.at("f.txt").mtime_ns, 0u);
  // A moved time makes it read again.
  put(tmp.path() / "f.txt", "three");
  // Both signs of a change are present here: the time is no longer 0 and the size went from 3
  // bytes to 5.
  auto third = scan(wt);
  EXPECT_EQ(third->at("f.txt").blob, hash::blob_id(std::string_view("three")));
}

// The folder memo's seal is checked while the walk runs: a walk made with a
// damaged memo is done again without it, and a sound memo is kept anew.
TEST_F(WorktreeScan, WalkWithADamagedFolderMemoIsDoneAgainWithoutIt) {
  for (const char* f : {"a/one.txt", "a/two.txt", "b/x.txt", "b/y.txt"}) put(tmp.path() / f, f);
  ::sleep(3);  // folders younger than two seconds are not kept settled
  const std::string memo_file = (tmp.path() / ".trov" / "dirs").string();
  ASSERT_TRUE(walk_files(wt.root, {}, nullptr, 0));
  auto bytes = platform::read_file(memo_file);
  ASSERT_TRUE(bytes);
  auto memo = decode_walk_memo(*bytes);
  ASSERT_TRUE(memo);
  // A memo that leaves b/x.txt out.
  auto b = std::find_if(memo->dirs.begin(), memo->dirs.end(), [](const auto& d) { return d.rel == "b"; });
  ASSERT_NE(b, memo->dirs.end());
  ASSERT_TRUE(b->settled);
  // Only the kept listing loses x.txt; the file stays on disk. A walk that misses it must
  // therefore have taken its names from the memo.
  std::erase_if(b->names, [](const auto& n) { return n.name == "x.txt"; });
  const Bytes forged = encode_walk_memo(*memo);
  auto walked = [&] {
    std::vector<std::string> out;
    auto files = walk_files(wt.root, {}, nullptr, 0);
    if (files)
      for (const ScanFile& f : *files) out.push_back(f.rel);
    return out;
  };
  const std::vector<std::string> all = {"a/one.txt", "a/two.txt", "b/x.txt", "b/y.txt"};
  // Sealed, it is trusted (the folder's times are as kept): this is what
  // the seal stands between.
  ASSERT_TRUE(platform::write_file_atomic(memo_file, forged));
  std::vector<std::string> trusted = walked();
  EXPECT_EQ(std::count(trusted.begin(), trusted.end(), "b/x.txt"), 0);
  // One bit is flipped near the start, in the middle and in the last byte, each time in a fresh
  // copy of the forged memo, because the walk before has replaced the file with a sound one.
  for (size_t at : {size_t{3}, forged.size() / 2, forged.size() - 1}) {
    Bytes damaged = forged;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    ASSERT_TRUE(platform::write_file_atomic(memo_file, damaged));
    // b/x.txt being back shows that nothing from the forged listing was used, even where the
    // damage lies outside that folder's names.
    EXPECT_EQ(walked(), all) << at;
    auto kept = platform::read_file(memo_file);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(decode_walk_memo(*kept)) << at;
  }
}

// A walk its folder memo serves whole gives its files in parts, on several
// threads: joined, they are the files of the walk that lists each folder, in
// path order, inside the view.
TEST_F(WorktreeScan, WalkInPartsGivesTheFilesInPathOrderInsideTheView) {
  // The names make path order differ from folder order. "-" and "." sort before "/", and "0" after
  // it, so the files run a-b/z.txt, a.b/w.txt, a/one.txt, a/two.txt, a0, while the bare names
  // would put a first. Parts joined folder by folder would come out unsorted.
  for (const char* f : {"a/one.txt", "a/two.txt", "a-b/z.txt", "a.b/w.txt", "a0", "b/x.txt", "b/y/deep.txt"})
    put(tmp.path() / f, f);
  for (int i = 0; i < 200; ++i) put(tmp.path() / "wide" / ("f" + std::to_string(i)), "w");
  ::sleep(3);  // folders younger than two seconds are not kept settled
  ASSERT_TRUE(walk_files(wt.root, {}, nullptr, 0));  // keeps the memo
  auto rels = [](const std::vector<ScanFile>& files) {
    std::vector<std::string> out;
    for (const ScanFile& f : files) out.push_back(f.rel);
    return out;
  };
  const struct {
    std::vector<std::string> view;
    // 207 is the 7 files named above plus the 200 in wide. The view "a" gives 2, not 5: it takes
    // in what lies under a/, and neither a0 nor a-b and a.b, which merely begin with the same
    // letter.
    size_t files;
  } cases[] = {{{}, 207}, {{"a"}, 2}, {{"a.b", "b/y"}, 2}, {{"wide"}, 200}};
  for (const auto& c : cases) {
    auto in_parts = walk_files(wt.root, c.view, nullptr, 0);
    std::vector<platform::WalkSkip> skips;  // taking skips, the walk lists each folder
    auto listed = walk_files(wt.root, c.view, &skips, 0);
    ASSERT_TRUE(in_parts && listed);
    const auto got = rels(*in_parts);
    EXPECT_EQ(got, rels(*listed)) << testing::PrintToString(c.view);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(got.size(), c.files) << testing::PrintToString(c.view);
  }
}

TEST_F(WorktreeScan, LinksExecViewAndOddNames) {
  std::filesystem::create_directories(tmp.path() / "dir");
  put(tmp.path() / "dir" / "in.txt", "x");
  ASSERT_EQ(::symlink("dir", (tmp.path() / "to-dir").c_str()), 0);
  put(tmp.path() / "run.sh", "#!/bin/sh\n");
  ::chmod((tmp.path() / "run.sh").c_str(), 0755);
  put(tmp.path() / "back\\slash", "x");
  put(tmp.path() / "bad\xff", "x");
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0644), 0);  // never opened: it would block
  std::vector<platform::WalkSkip> skipped;
  auto m = scan(wt, &skipped);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->at("to-dir").link);
  // A link's content is its target text, "dir", not what the target holds; the walk does not go
  // through it either.
  EXPECT_EQ(m->at("to-dir").blob, hash::blob_id(std::string_view("dir")));
  EXPECT_FALSE(m->contains("to-dir/in.txt"));
  EXPECT_TRUE(m->at("run.sh").exec);
  EXPECT_FALSE(m->contains("back\\slash"));  // reported, never renamed
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "back\\slash"));
  EXPECT_EQ(m->size(), 3u);  // dir/in.txt, run.sh, to-dir
  std::map<std::string, platform::SkipReason> why;
  for (const auto& s : skipped) why[s.rel] = s.reason;
  EXPECT_EQ(why["back\\slash"], platform::SkipReason::BadName);
  EXPECT_EQ(why["bad\xff"], platform::SkipReason::BadName);
  EXPECT_EQ(why["fifo"], platform::SkipReason::Special);

  wt.state.view = {"dir"};
  auto v = scan(wt);
  ASSERT_TRUE(v);
  EXPECT_EQ(paths(*v), (std::set<std::string>{"dir/in.txt"}));
  // Narrowing the view also drops the index entries outside it: run.sh and to-dir were there after
  // the first scan.
  EXPECT_EQ(wt.index.size(), 1u);
}

// A path longer than the system takes in one piece is still read.
TEST_F(WorktreeScan, PathsLongerThanTheSystemLimit) {
  const std::string folder(120, 'f');
  // 40 folders of 120 characters, each with a slash, make 4840 characters before the file name,
  // above the 4096 that Linux allows in one path, while each single name stays within its limit of
  // 255.
  std::vector<std::string_view> folders(40, folder);
  auto root = platform::Dir::open(wt.root.string());
  ASSERT_TRUE(root);
  // The tree is made from an open folder handle, as a call given the full path would fail with
  // ENAMETOOLONG.
  auto deep = root->descend(folders, true);
  ASSERT_TRUE(deep);
  ASSERT_TRUE(deep->write_file("file", "deep bytes", false));
  std::string rel;
  for (const auto& f : folders) rel += std::string(f) + "/";
  rel += "file";
  ASSERT_GE((wt.root.string() + "/" + rel).size(), size_t{PATH_MAX});
  auto m = scan(wt);
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_TRUE(m->contains(rel));
  EXPECT_EQ(m->at(rel).blob, hash::blob_id(std::string_view("deep bytes")));
}

TEST(IgnorePatterns, Globs) {
  struct Case {
    const char* pattern;
    const char* path;
    bool dir;
    // True means ignored, false taken back by a "!" line, and nullopt that no pattern matched,
    // which leaves the decision open. So "doc/" gives nullopt for a file named doc and true for a
    // folder.
    std::optional<bool> want;
  } cases[] = {
      {"*.o", "a/b/x.o", false, true},   {"*.o", "x.c", false, std::nullopt},
      {"doc/", "doc", false, std::nullopt}, {"doc/", "doc", true, true},
      {"/a/b", "a/b", false, true},      {"a/b", "x/a/b", false, std::nullopt},
      {"a/**/z", "a/z", false, true},    {"a/**/z", "a/b/c/z", false, true},
      {"**/q", "x/y/q", false, true},    {"a/**", "a/b", false, true},
      {"f?o", "foo", false, true},       {"f?o", "fo", false, std::nullopt},
      {"[a-c]x", "bx", false, true},     {"[!a-c]x", "bx", false, std::nullopt},
      {"[abc", "[abc", false, std::nullopt},  // cannot be parsed: no effect
      {"\\#lit", "#lit", false, true},   {"Case", "case", false, std::nullopt},
      // Plain text and "*" with plain text, matched by comparing.
      {"*.o", "x.o.c", false, std::nullopt}, {"*o", "o", false, true},
      {"*.o", "d.o/x", false, std::nullopt}, {"tags", "src/tags", false, true},
      {"tags", "tagsx", false, std::nullopt}, {"*.[oa]", "x.a", false, true},
  };
  for (const auto& c : cases) {
    auto f = platform::IgnoreFile::parse(c.pattern);
    EXPECT_EQ(f.decide(c.path, c.dir), c.want) << c.pattern << " vs " << c.path;
  }
  // keep.log matches both lines and the later one wins, so the answer is false rather than
  // nullopt. With the lines swapped, "*.log" would have the last word.
  auto f = platform::IgnoreFile::parse("*.log\n!keep.log\n");
  EXPECT_EQ(f.decide("keep.log", false), false);
  EXPECT_EQ(f.decide("x.log", false), true);
}

}  // namespace
}  // namespace trov::worktree
