#include <algorithm>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/discard.h"
#include "platform/fs.h"
#include "platform/parallel.h"
#include "platform/walker.h"

namespace trov::platform {
namespace {

namespace fs = std::filesystem;

struct Tmp {
  fs::path path;
  Tmp() {
    std::string t = (fs::temp_directory_path() / "trov-pf-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Tmp() { fs::remove_all(path); }
};

void put(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

TEST(PlatformFs, TemporaryNamesAndAtomicWrite) {
  EXPECT_EQ(temp_name("worktree.json", 42, 0), ".worktree.json.trov-42-0");
  EXPECT_EQ(temp_name(std::string(300, 'x'), 7, 3), "." + std::string(200, 'x') + ".trov-7-3");
  for (const char* name : {".a.trov-1-0", ".worktree.json.trov-123-45", "..trov-9-9"})
    EXPECT_TRUE(is_temp_name(name)) << name;
  for (const char* name : {"a.trov-1-0", ".a.trov-1", ".a.trov--0", ".a.trov-1-", ".a.trov-x-0", ".trov-1-0", ".a.tmp",
                           "notes.txt"})
    EXPECT_FALSE(is_temp_name(name)) << name;
  Tmp t;
  ASSERT_TRUE(write_file_atomic((t.path / "f.json").string(), "new"));
  ASSERT_TRUE(write_file_atomic((t.path / "f.json").string(), "newer", true));
  EXPECT_EQ(*read_file((t.path / "f.json").string()), "newer");
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 1);
  // Large files, their pages made ahead of the read, read back whole.
  for (size_t size : {size_t{1} << 20, (size_t{3} << 20) + 4097}) {
    std::string big(size, '\0');
    for (size_t i = 0; i < size; ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    ASSERT_TRUE(write_file_atomic((t.path / "big").string(), big));
    EXPECT_EQ(*read_file((t.path / "big").string()), big) << size;
  }
}

// A staged file stays a temporary sibling until it is put in place; one
// dropped, or whose rename fails, leaves the old file and nothing else.
TEST(PlatformFs, AStagedFileReplacesThePathOnlyWhenPutInPlace) {
  Tmp t;
  const std::string path = (t.path / "f.json").string();
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(t.path)) out.insert(e.path().filename().string());
    return out;
  };
  const std::string big(size_t{2} << 20, 'b');  // its write-back started at once
  for (const std::string& bytes : {std::string("new"), big}) {
    SCOPED_TRACE(bytes.size());
    put(path, "old");
    {
      auto staged = StagedFile::write(path, bytes);
      ASSERT_TRUE(staged);
      EXPECT_EQ(*read_file(path), "old");
      EXPECT_EQ(names().size(), 2u);
      StagedFile moved = std::move(*staged);  // the file goes with the value
      ASSERT_TRUE(moved.staged());
      EXPECT_FALSE(staged->staged());
      ASSERT_TRUE(moved.put_in_place());
      EXPECT_FALSE(moved.staged());
      EXPECT_FALSE(moved.put_in_place());
    }
    EXPECT_EQ(*read_file(path), bytes);
    EXPECT_EQ(names(), std::set<std::string>{"f.json"});
  }
  {
    auto dropped = StagedFile::write(path, "dropped");
    ASSERT_TRUE(dropped);
  }
  EXPECT_EQ(*read_file(path), big);
  EXPECT_EQ(names(), std::set<std::string>{"f.json"});
  // A directory in the way: the rename fails and the temporary file goes.
  const std::string dir = (t.path / "d").string();
  fs::create_directories(t.path / "d" / "inside");
  auto blocked = StagedFile::write(dir, "x");
  ASSERT_TRUE(blocked);
  EXPECT_FALSE(blocked->put_in_place());
  EXPECT_EQ(names(), (std::set<std::string>{"d", "f.json"}));
}

// The mappings of this process that are of the file once at `path`, now
// replaced.
size_t held_replaced(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.ends_with(path + " (deleted)")) ++n;
  return n;
}

// In a process that ends with its command, a large file that is replaced
// stays mapped, so that its pages and blocks go with the process's memory;
// a small one is not held, nor anything in a process that keeps running.
TEST(PlatformFs, AReplacedLargeFileIsHeldOnlyByAProcessThatEndsWithItsCommand) {
  Tmp t;
  const std::string big = (t.path / "big").string(), small = (t.path / "small").string();
  const std::string bytes(size_t{1} << 20, 'b');
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(write_file_atomic(big, bytes + std::to_string(i)));
    ASSERT_TRUE(write_file_atomic(small, std::to_string(i)));
  }
  EXPECT_EQ(held_replaced(big), 0u);
  set_process_ends_with_command();
  ASSERT_TRUE(write_file_atomic(big, bytes + "2"));
  ASSERT_TRUE(write_file_atomic(small, "2"));
  set_process_ends_with_command(false);
  EXPECT_EQ(*read_file(big), bytes + "2");
  EXPECT_EQ(*read_file(small), "2");
  EXPECT_EQ(held_replaced(big), 1u);
  EXPECT_EQ(held_replaced(small), 0u);
}

TEST(PlatformFs, StaleTemporaryFilesGoOnlyWhenTheirProcessIsGone) {
  Tmp t;
  // A pid far above any the system hands out is a process that is gone.
  std::string stale = temp_name("a.txt", 2000000000, 0);
  std::string mine = temp_name("b.txt", static_cast<long>(::getpid()), 0);
  std::string living = temp_name("c.txt", 1, 0);  // init runs as long as the system does
  for (const auto& n : {stale, mine, living, std::string("a.txt")}) put(t.path / n, "x");
  EXPECT_EQ(remove_stale_temps(t.path.string()), 1u);
  EXPECT_FALSE(fs::exists(t.path / stale));
  for (const auto& n : {mine, living, std::string("a.txt")}) EXPECT_TRUE(fs::exists(t.path / n)) << n;
}

TEST(PlatformFs, RemoveTreeDoesNotFollowLinks) {
  Tmp t;
  put(t.path / "outside" / "keep", "k");
  put(t.path / "tree" / "a" / "b" / "f", "x");
  ASSERT_EQ(::symlink((t.path / "outside").c_str(), (t.path / "tree" / "a" / "link").c_str()), 0);
  ASSERT_TRUE(remove_tree((t.path / "tree").string()));
  EXPECT_FALSE(fs::exists(t.path / "tree"));
  EXPECT_TRUE(fs::exists(t.path / "outside" / "keep"));
}

TEST(PlatformFs, DirNeverPassesThroughALink) {
  Tmp t;
  fs::create_directories(t.path / "real");
  fs::create_directories(t.path / "elsewhere");
  ASSERT_EQ(::symlink((t.path / "elsewhere").c_str(), (t.path / "real" / "ln").c_str()), 0);
  auto root = Dir::open((t.path / "real").string());
  ASSERT_TRUE(root);
  std::vector<std::string_view> through{"ln", "deeper"};
  EXPECT_FALSE(root->descend(through, true));
  EXPECT_TRUE(fs::is_empty(t.path / "elsewhere"));
  std::vector<std::string_view> made{"x", "y"};
  auto d = root->descend(made, true);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->write_file("run", "#!/bin/sh\n", true));
  struct stat st {};
  ::stat((t.path / "real/x/y/run").c_str(), &st);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_TRUE(d->write_file("run", "plain\n", false));
  ::stat((t.path / "real/x/y/run").c_str(), &st);
  EXPECT_FALSE(st.st_mode & S_IXUSR);
  auto ls = d->stat("run");
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->size, 6u);
  EXPECT_FALSE(ls->exec);
  // A rewrite replaces the file whole and keeps its permission bits.
  ASSERT_EQ(::chmod((t.path / "real/x/y/run").c_str(), 0640), 0);
  ASSERT_TRUE(d->write_file("run", "again\n", true));
  ::stat((t.path / "real/x/y/run").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(*d->read_file("run"), "again\n");
  EXPECT_EQ(*d->list(), std::vector<std::string>{"run"});
  ASSERT_TRUE(d->sub("sub", true));
  auto in_the_way = d->write_file("sub", "x", false);
  ASSERT_FALSE(in_the_way);
  EXPECT_EQ(in_the_way.error(), std::errc::is_a_directory);
}

// A FIFO in a worktree must never stall a reader: opening it for reading
// would wait for a writer that never comes.
TEST(PlatformFs, WorktreeReadersRefuseFifosWithoutWaiting) {
  Tmp t;
  ASSERT_EQ(::mkfifo((t.path / ".gitignore").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((t.path / "pipe").c_str(), 0644), 0);
  fs::create_directories(t.path / "dir");
  put(t.path / "file", "bytes");
  auto root = Dir::open(t.path.string());
  ASSERT_TRUE(root);
  auto fifo = root->read_file("pipe");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), std::errc::invalid_argument);
  auto dir = root->read_file("dir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), std::errc::is_a_directory);
  EXPECT_EQ(*root->read_file("file"), "bytes");
  auto chunks = read_file_chunks((t.path / "pipe").string(), [](std::string_view) {}, true);
  ASSERT_FALSE(chunks);
  EXPECT_EQ(chunks.error(), std::errc::invalid_argument);

  std::vector<std::string> items;
  WalkCallbacks cb;
  cb.item = [&](WalkItem&& i) { items.push_back(i.rel); };
  ASSERT_TRUE(walk(t.path.string(), cb));
  EXPECT_EQ(items, std::vector<std::string>{"file"});
}

// A tree deeper than the open-file limit is still walked and removed: the
// walks keep only a few directories open.
TEST(PlatformFs, DeepTreesNeedFewDescriptors) {
  Tmp t;
  fs::path deep = t.path / "tree";
  std::string rel;
  for (int i = 0; i < 300; ++i) rel += (i ? "/d" : "d");
  fs::create_directories(deep / rel);
  put(deep / rel / "f", "x");
  put(deep / "d" / "d" / "g", "y");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit lim {64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(10);
    std::vector<std::string> items;
    WalkCallbacks cb;
    cb.item = [&](WalkItem&& i) { items.push_back(i.rel); };
    if (!walk(deep.string(), cb)) ::_exit(11);
    if (items != std::vector<std::string>{rel + "/f", "d/d/g"} && items != std::vector<std::string>{"d/d/g", rel + "/f"})
      ::_exit(12);
    if (!remove_tree(deep.string())) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(deep));
}

// The walk gives its items in the byte order of their paths, which is not
// the order of a plain depth-first walk of sorted names: "a-b" and "a.b"
// (bytes below '/') come before everything in the folder "a".
TEST(PlatformFs, WalkGivesPathsInByteOrder) {
  Tmp t;
  for (const char* p : {"a/z", "a/b/c", "a-b", "a.b", "a0", "ab", "b", "a/b.x", "a/b-x", "a/b/d/e"}) {
    put(t.path / p, "x");
  }
  fs::create_symlink("a", t.path / "l");  // a link to a folder is one item
  fs::create_symlink("a", t.path / "a.l");
  std::vector<std::string> items;
  WalkCallbacks cb;
  cb.item = [&](WalkItem&& i) { items.push_back(i.rel); };
  ASSERT_TRUE(walk(t.path.string(), cb));
  std::vector<std::string> sorted = items;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(items, sorted);
  EXPECT_EQ(items.size(), 12u);
  EXPECT_EQ(items.front(), "a-b");
}

// Ignore files at several depths of a tree wide enough that directories are
// listed ahead of the walk: each decision must still take every file above
// the path into account (the deepest one first, .ignorepaths over
// .gitignore), however the listing threads run; a worktree nested deep down
// is left out too.
TEST(PlatformFs, WalkDecidesIgnoresWithEveryFileAbove) {
  Tmp t;
  put(t.path / ".gitignore", "*.log\ntmp/\n");
  put(t.path / ".ignorepaths", "/d5/\n");
  std::set<std::string> expected{".gitignore", ".ignorepaths"};
  for (int d = 0; d < 24; ++d) {
    const std::string top = "d" + std::to_string(d);
    if (d % 2) {
      put(t.path / top / ".gitignore", "!keep.log\n");
      if (d != 5) expected.insert(top + "/.gitignore");
    }
    for (int s = 0; s < 6; ++s) {
      const std::string dir = top + "/s" + std::to_string(s);
      for (const char* name : {"a.log", "b.txt", "keep.log", "tmp/c.txt"}) put(t.path / dir / name, "x");
      if (d == 3 && s == 2) put(t.path / dir / ".ignorepaths", "b.txt\n!a.log\n");
      if (d == 7 && s == 3) put(t.path / dir / ".trov" / "worktree.json", "{}");
      if (d == 5 || (d == 7 && s == 3)) continue;
      if (!(d == 3 && s == 2)) expected.insert(dir + "/b.txt");
      if (d == 3 && s == 2) expected.insert({dir + "/.ignorepaths", dir + "/a.log"});
      if (d % 2) expected.insert(dir + "/keep.log");
    }
  }
  for (int round = 0; round < 5; ++round) {
    std::vector<std::string> items;
    std::set<std::string> ignored, nested;
    WalkCallbacks cb;
    cb.item = [&](WalkItem&& i) { items.push_back(i.rel); };
    cb.skip = [&](const WalkSkip& s) {
      if (s.reason == SkipReason::Ignored) ignored.insert(s.rel);
      if (s.reason == SkipReason::NestedWorktree) nested.insert(s.rel);
    };
    ASSERT_TRUE(walk(t.path.string(), cb));
    EXPECT_EQ(std::set<std::string>(items.begin(), items.end()), expected);
    EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
    EXPECT_TRUE(ignored.contains("d5"));
    EXPECT_TRUE(ignored.contains("d0/s0/tmp"));
    EXPECT_TRUE(ignored.contains("d3/s2/b.txt"));
    EXPECT_EQ(nested, std::set<std::string>{"d7/s3"});
  }
}

// Sets the walk's listing threads for one scope.
struct WalkThreads {
  explicit WalkThreads(int n) { set_walk_threads(n); }
  ~WalkThreads() { set_walk_threads(-1); }
};

// Every item and skip of a walk, in the order given, or its error.
std::vector<std::string> walk_log(const fs::path& root, const WalkMemo* memo = nullptr, WalkMemo* seen = nullptr) {
  std::vector<std::string> log;
  WalkCallbacks cb;
  cb.item = [&](WalkItem&& i) {
    log.push_back("item " + i.rel + " " + std::to_string(static_cast<int>(i.stat.kind)) + " " +
                  std::to_string(i.stat.size) + " " + std::to_string(i.stat.ino));
  };
  cb.skip = [&](const WalkSkip& s) {
    log.push_back("skip " + s.rel + " " + std::to_string(static_cast<int>(s.reason)) + (s.dir ? " dir" : ""));
  };
  if (auto w = walk(root.string(), cb, memo, seen); !w) log.push_back("error " + w.error().display());
  return log;
}

// A few thousand files in wide and deep folders, ignore files at several
// depths: the walk on several threads gives exactly what it gives on one,
// in the same order, however the listings race.
TEST(PlatformFs, WalkOnSeveralThreadsMatchesOneThread) {
  Tmp t;
  put(t.path / ".gitignore", "*.o\nbuild/\n!keep.o\n");
  put(t.path / ".ignorepaths", "/gen/\n");
  for (int i = 0; i < 400; ++i) put(t.path / "gen" / ("g" + std::to_string(i)), "x");
  for (int i = 0; i < 1200; ++i) put(t.path / "wide" / ("w" + std::to_string(i) + (i % 7 ? ".c" : ".o")), "x");
  for (int d = 0; d < 40; ++d) {
    const fs::path top = t.path / ("t" + std::to_string(d));
    if (d % 2) put(top / ".gitignore", "!*.o\nlocal/\n");
    for (const char* f : {"a.txt", "b.o", "keep.o", "build/x.c", "local/y.c"}) put(top / f, f);
    for (int s = 0; s < 3; ++s) {
      const fs::path sub = top / ("s" + std::to_string(s));
      if (d % 5 == 0 && s == 1) put(sub / ".ignorepaths", "keep.o\n!build/\n");
      for (int f = 0; f < 6; ++f) put(sub / ("f" + std::to_string(f) + (f % 2 ? ".o" : ".txt")), "xy");
      put(sub / "build" / "out.c", "z");
      fs::path deep = sub;
      for (const char* level : {"deep", "er", "est", "still"}) {
        deep /= level;
        if (std::string(level) == "er") put(deep / ".gitignore", "*.txt\n!a.txt\n");
        for (const char* f : {"a.txt", "b.txt", "c.h"}) put(deep / f, level);
      }
    }
  }
  put(t.path / "t7/s2/.trov/worktree.json", "{}");  // a nested worktree
  put(t.path / "t7/s2/f.txt", "x");
  put(t.path / "t3/local/.trov/worktree.json", "{}");  // nested, and ignored
  put(t.path / "t3/bad\\name", "x");
  put(t.path / "t4/s0/\xff\xfe.txt", "x");
  put(t.path / "t5/s0" / temp_name("f0.txt", 12345, 0), "x");
  put(t.path / "t6/.git/HEAD", "x");
  fs::create_symlink("../t9", t.path / "t8/link");
  ASSERT_EQ(::mkfifo((t.path / "t9/pipe").c_str(), 0644), 0);
  for (const char* p : {"t10/a/x", "t10/a-b", "t10/a.b/y", "t10/a0"}) put(t.path / p, "x");

  std::vector<std::string> one;
  {
    WalkThreads threads(0);
    one = walk_log(t.path);
  }
  // The reference itself holds every kind of entry.
  auto has = [&](const std::string& line) { return std::find(one.begin(), one.end(), line) != one.end(); };
  EXPECT_TRUE(has("skip gen 0 dir"));
  EXPECT_TRUE(has("skip t7/s2 2 dir"));
  EXPECT_TRUE(has("skip t3/local 2 dir"));
  EXPECT_TRUE(has("skip t3/bad\\name 3"));
  EXPECT_TRUE(has("skip t5/s0/" + temp_name("f0.txt", 12345, 0) + " 6"));
  EXPECT_TRUE(has("skip t6/.git 1"));
  EXPECT_TRUE(has("skip t9/pipe 4"));
  EXPECT_TRUE(has("skip t0/s0/deep/er/b.txt 0"));
  EXPECT_TRUE(has("skip t1/local 0 dir"));
  EXPECT_TRUE(std::any_of(one.begin(), one.end(), [](const std::string& l) { return l.starts_with("item t0/s1/build/out.c "); }));
  EXPECT_TRUE(std::any_of(one.begin(), one.end(), [](const std::string& l) { return l.starts_with("item t1/b.o "); }));
  EXPECT_GT(one.size(), 3000u);

  for (int threads : {-1, 1, 8}) {
    WalkThreads set(threads);
    for (int round = 0; round < 4; ++round) {
      std::vector<std::string> many = walk_log(t.path);
      ASSERT_EQ(many, one) << threads << " threads, round " << round;
    }
  }
}

// A walk given the memo of the one before gives exactly what a walk without
// it gives, whatever changed in between: names added, removed or of another
// kind, ignore files edited, added or with their times set back, worktrees
// made inside. The directories left as they were come from the memo.
TEST(PlatformFs, WalkWithTheLastWalksMemoMatchesAFreshWalkAfterEachChange) {
  Tmp t;
  put(t.path / ".gitignore", "*.o\nbuild/\n");
  for (int d = 0; d < 12; ++d) {
    const fs::path top = t.path / ("t" + std::to_string(d));
    if (d % 3 == 0) put(top / ".gitignore", "!keep.o\n");
    for (const char* f : {"a.txt", "b.o", "keep.o", "build/x.c", "s/c.txt", "s/deep/d.c", "s/deep/e.o"}) put(top / f, f);
  }
  put(t.path / "t10/s/.trov/other", "x");  // a .trov without a worktree in it, yet
  put(t.path / "bad\\name", "x");
  fs::create_symlink("t1", t.path / "link");
  // Directories younger than two seconds are never kept settled.
  {
    WalkMemo young;
    walk_log(t.path, nullptr, &young);
    EXPECT_TRUE(std::none_of(young.dirs.begin(), young.dirs.end(), [](const auto& d) { return d.settled; }));
  }
  ::sleep(3);
  WalkMemo memo;
  const auto first = walk_log(t.path, nullptr, &memo);
  ASSERT_EQ(memo.dirs.size(), 37u);  // the root, and each top with s and s/deep
  ASSERT_TRUE(std::all_of(memo.dirs.begin(), memo.dirs.end(), [](const auto& d) { return d.settled; }));
  {
    WalkMemo again;
    EXPECT_EQ(walk_log(t.path, &memo, &again), first);
    EXPECT_EQ(again.served, memo.dirs.size());
  }

  // Makes the change, then sets the write time of `p` back to what it was
  // (its change time still moves).
  auto keeping_time = [](const fs::path& p, const std::function<void()>& make) {
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    make();
    struct timespec ts[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  };
  struct Change {
    const char* what;
    std::function<void()> make;
  } changes[] = {
      {"a file added deep down", [&] { put(t.path / "t2/s/deep/new.c", "n"); }},
      {"a file removed", [&] { fs::remove(t.path / "t4/a.txt"); }},
      {"a file replaced by a folder", [&] {
         fs::remove(t.path / "t5/a.txt");
         put(t.path / "t5/a.txt/inner.c", "i");
       }},
      {"a folder replaced by a link", [&] {
         fs::remove_all(t.path / "t7/s");
         fs::create_symlink("../t8", t.path / "t7/s");
       }},
      {"an ignore file added below", [&] { put(t.path / "t1/s/.gitignore", "*.txt\n"); }},
      {"an ignore file edited, its time set back", [&] {
         keeping_time(t.path / "t3/.gitignore", [&] { put(t.path / "t3/.gitignore", "*.txt\n#\n"); });  // same size
       }},
      {"a file added, its folder's time set back", [&] {
         keeping_time(t.path / "t6/s", [&] { put(t.path / "t6/s/sneaky.c", "s"); });
       }},
      {"a worktree made inside", [&] { put(t.path / "t9/s/.trov/worktree.json", "{}"); }},
      {"a worktree made in a .trov that was there", [&] { put(t.path / "t10/s/.trov/worktree.json", "{}"); }},
      {"a nested worktree removed", [&] { fs::remove_all(t.path / "t9/s/.trov"); }},
      {"the root's ignore file edited", [&] { put(t.path / ".gitignore", "*.c\n"); }},
  };
  for (const auto& c : changes) {
    c.make();
    WalkMemo seen;
    const auto with_memo = walk_log(t.path, &memo, &seen);
    std::vector<std::string> fresh;
    {
      WalkThreads threads(0);
      fresh = walk_log(t.path);
    }
    ASSERT_EQ(with_memo, fresh) << c.what;
    // Everything is listed again when the root's ignore file changed.
    if (std::string_view(c.what) != "the root's ignore file edited") {
      EXPECT_GT(seen.served, 0u) << c.what;
    }
    seen.own_names();
    memo = std::move(seen);
  }
}

// What a walk gives when it may give its items in parts: the items joined
// in part order, the skips, and whether the parts were kept.
struct PartedWalk {
  std::vector<std::string> items, skips;
  bool in_parts = false;
};

std::string item_line(const WalkItem& i) {
  return "item " + i.rel + " " + std::to_string(static_cast<int>(i.stat.kind)) + " " + std::to_string(i.stat.size) +
         " " + std::to_string(i.stat.ino);
}

PartedWalk parted_walk(const fs::path& root, const WalkMemo* memo, WalkMemo* seen = nullptr) {
  PartedWalk out;
  std::vector<size_t> sizes;
  std::vector<std::vector<std::string>> parts;
  WalkCallbacks cb;
  cb.item = [&](WalkItem&& i) { out.items.push_back(item_line(i)); };
  cb.parts = [&](const std::vector<size_t>& s) {
    sizes = s;
    parts.assign(s.size(), {});
  };
  cb.part_item = [&](size_t p, WalkItem&& i) { parts.at(p).push_back(item_line(i)); };
  cb.skip = [&](const WalkSkip& s) {
    out.skips.push_back("skip " + s.rel + " " + std::to_string(static_cast<int>(s.reason)) + (s.dir ? " dir" : ""));
  };
  if (auto w = walk(root.string(), cb, memo, seen); !w) out.items.push_back("error " + w.error().display());
  out.in_parts = !sizes.empty();
  if (out.in_parts) {
    EXPECT_TRUE(out.items.empty());  // nothing through `item` besides the parts
    for (size_t p = 0; p < parts.size(); ++p) {
      EXPECT_EQ(parts[p].size(), sizes[p]) << p;
      out.items.insert(out.items.end(), parts[p].begin(), parts[p].end());
    }
  }
  return out;
}

// A walk whose memo holds every folder as it is gives its items in parts,
// and they, and its skips, are those of a fresh walk; after a change that
// the memo does not hold, the parts are given up and the walk still gives
// what a fresh one does. Each change is made to a tree of its own, so that
// each is the only one its walk meets.
TEST(PlatformFs, WalkInPartsGivesWhatAFreshWalkGivesAfterEachChange) {
  auto make = [](const fs::path& root) {
    put(root / ".gitignore", "*.o\nbuild/\n");
    for (int i = 0; i < 300; ++i) put(root / "wide" / ("w" + std::to_string(i) + (i % 9 ? ".c" : ".o")), "x");
    for (int d = 0; d < 8; ++d) {
      const fs::path top = root / ("t" + std::to_string(d));
      if (d % 3 == 0) put(top / ".gitignore", "!keep.o\n");
      for (const char* f : {"a.txt", "b.o", "keep.o", "build/x.c", "s/c.txt", "s/deep/d.c", "s/deep/e.o"})
        put(top / f, f);
    }
    put(root / "t1/s/.trov/other", "x");  // a .trov without a worktree in it, yet
    put(root / "t2/nested/.trov/worktree.json", "{}");
    put(root / "t3/.git/HEAD", "x");
    put(root / "bad\\name", "x");
    put(root / "t4" / temp_name("f.txt", 12345, 0), "x");
    fs::create_symlink("t1", root / "link");
    ASSERT_EQ(::mkfifo((root / "t5/pipe").c_str(), 0644), 0);
  };
  auto keeping_time = [](const fs::path& p, const std::function<void()>& change) {
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    change();
    struct timespec ts[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  };
  struct Change {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool in_parts;  // whether the memo still serves the whole walk
  } changes[] = {
      {"nothing", [](const fs::path&) {}, true},
      {"a file edited", [](const fs::path& r) { put(r / "t6/s/deep/d.c", "longer now"); }, true},
      {"a file added, its folder's time set back",
       [&](const fs::path& r) { keeping_time(r / "t6/s", [&] { put(r / "t6/s/sneaky.c", "s"); }); }, false},
      {"a folder turned to a link", [](const fs::path& r) {
         fs::remove_all(r / "t7/s");
         fs::create_symlink("../t0", r / "t7/s");
       }, false},
      {"an ignore file edited, its time set back",
       [&](const fs::path& r) { keeping_time(r / "t3/.gitignore", [&] { put(r / "t3/.gitignore", "*.txt\n#"); }); }, false},
      {"a worktree made in a .trov that was there", [](const fs::path& r) { put(r / "t1/s/.trov/worktree.json", "{}"); }, false},
      {"a nested worktree removed", [](const fs::path& r) { fs::remove_all(r / "t2/nested/.trov"); }, false},
      {"a file turned to a folder", [](const fs::path& r) {
         fs::remove(r / "wide/w5.c");
         put(r / "wide/w5.c/inner.c", "i");
       }, false},
  };
  Tmp t;
  for (size_t i = 0; i < std::size(changes); ++i) make(t.path / std::to_string(i));
  ::sleep(3);  // folders younger than two seconds are not kept settled
  std::vector<WalkMemo> memos(std::size(changes));
  for (size_t i = 0; i < std::size(changes); ++i) walk_log(t.path / std::to_string(i), nullptr, &memos[i]);
  for (size_t i = 0; i < std::size(changes); ++i) {
    const Change& c = changes[i];
    const fs::path root = t.path / std::to_string(i);
    c.make(root);
    std::vector<std::string> fresh;
    {
      WalkThreads threads(0);
      fresh = walk_log(root);
    }
    std::vector<std::string> items, skips;
    for (const std::string& l : fresh) (l.starts_with("skip ") ? skips : items).push_back(l);
    ASSERT_GT(items.size(), 250u);
    WalkMemo seen;
    const PartedWalk parted = parted_walk(root, &memos[i], &seen);
    EXPECT_EQ(parted.in_parts, c.in_parts) << c.what;
    EXPECT_EQ(parted.items, items) << c.what;
    EXPECT_EQ(parted.skips, skips) << c.what;
    // What it saw is the next walk's memo either way: the same folders.
    WalkMemo again;
    walk_log(root, nullptr, &again);
    ASSERT_EQ(seen.dirs.size(), again.dirs.size()) << c.what;
    for (size_t d = 0; d < seen.dirs.size(); ++d) {
      EXPECT_EQ(seen.dirs[d].rel, again.dirs[d].rel) << c.what;
      EXPECT_EQ(seen.dirs[d].ino, again.dirs[d].ino) << c.what;
      EXPECT_EQ(seen.dirs[d].names_kept().size(), again.dirs[d].names_kept().size()) << c.what;
    }
    if (c.in_parts) {
      EXPECT_EQ(seen.served, seen.dirs.size()) << c.what;
    }
  }
}

// A folder swapped for a link while the walk runs is never followed, whether
// or not a thread listed it already: the walk gives what the folder held, or
// fails on the link, and nothing from where the link points.
TEST(PlatformFs, WalkNeverFollowsAFolderSwappedForALink) {
  Tmp t;
  put(t.path / "outside/secret", "x");
  for (int round = 0; round < 6; ++round) {
    const fs::path root = t.path / ("w" + std::to_string(round));
    for (int d = 0; d < 30; ++d)
      for (int f = 0; f < 20; ++f) put(root / ("d" + std::to_string(d)) / "s" / ("f" + std::to_string(f)), "x");
    WalkThreads threads(round % 2 ? 8 : 0);
    std::vector<std::string> items;
    WalkCallbacks cb;
    cb.item = [&](WalkItem&& i) {
      if (i.rel == "d0/s/f0") {
        for (const char* d : {"d1", "d15/s", "d29"}) {
          fs::rename(root / d, root / (std::string(d) + ".old"));
          fs::create_directory_symlink(t.path / "outside", root / d);
        }
      }
      items.push_back(i.rel);
    };
    auto w = walk(root.string(), cb);
    for (const std::string& rel : items) EXPECT_EQ(rel.find("secret"), std::string::npos) << rel;
    if (!w) {
      EXPECT_TRUE(w.error().code == std::errc::too_many_symbolic_link_levels ||
                  w.error().code == std::errc::not_a_directory)
          << w.error().display();
    }
  }
}

TEST(PlatformFs, ParallelForRunsEachIndexOnce) {
  std::vector<std::atomic<int>> hits(1000);
  parallel_for(hits.size(), [&](size_t i) { hits[i].fetch_add(1); });
  for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
}

}  // namespace
}  // namespace trov::platform
