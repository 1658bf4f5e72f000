#include <gtest/gtest.h>

#include "lib/worktree/change_digest.h"
#include "lib/worktree/walk_memo.h"

namespace trov::worktree {
namespace {

using platform::WalkMemo;

WalkMemo sample() {
  WalkMemo m;
  WalkMemo::Dir root;
  root.dev = 1;
  root.ino = 2;
  root.mtime_ns = 3;
  root.ctime_ns = 4;
  root.settled = true;
  root.ignores.push_back({".gitignore", 10, 11, 12, 13});
  root.names.push_back({".gitignore", WalkMemo::Name::Mark::Stat, platform::EntryKind::File, false, false});
  root.names.push_back({"\xff name", WalkMemo::Name::Mark::BadName, platform::EntryKind::Other, false, false});
  root.names.push_back({"sub", WalkMemo::Name::Mark::Stat, platform::EntryKind::Dir, true, true});
  m.dirs.push_back(root);
  WalkMemo::Dir young;
  young.rel = "a/b";
  young.ino = 9;
  m.dirs.push_back(young);
  return m;
}

bool same(const WalkMemo& a, const WalkMemo& b) { return encode_walk_memo(a) == encode_walk_memo(b); }

TEST(WalkMemoFile, ReadsBackWhatWasWrittenAndNothingElse) {
  const Bytes bytes = encode_walk_memo(sample());
  auto back = decode_walk_memo(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(same(*back, sample()));
  ASSERT_EQ(back->dirs[0].names.size(), 3u);
  EXPECT_EQ(back->dirs[0].names[1].name, "\xff name");  // kept as the directory gave it
  EXPECT_TRUE(back->dirs[0].names[2].nested);

  // A walk's memo whose folder has the names of the memo before writes them.
  {
    WalkMemo before = sample(), seen = sample();
    seen.dirs[0].names.clear();
    seen.dirs[0].names_of = &before.dirs[0];
    EXPECT_EQ(encode_walk_memo(seen), bytes);
  }

  for (size_t at : {size_t{0}, size_t{9}, bytes.size() / 2, bytes.size() - 1}) {
    Bytes bad = bytes;
    bad[at] = static_cast<char>(bad[at] ^ 0x20);
    EXPECT_FALSE(decode_walk_memo(bad)) << at;
  }
  EXPECT_FALSE(decode_walk_memo(BytesView(bytes).substr(0, bytes.size() - 5)));

  // Sealed but naming what no directory holds: none of it is used.
  struct Forged {
    const char* what;
    void (*make)(WalkMemo&);
  } forged[] = {
      {"a name going up", [](WalkMemo& m) { m.dirs[0].names[0].name = ".."; }},
      {"a name with a slash", [](WalkMemo& m) { m.dirs[0].names[0].name = "x/y"; }},
      {"a folder going up", [](WalkMemo& m) { m.dirs[1].rel = "a/../b"; }},
      {"a folder from the top", [](WalkMemo& m) { m.dirs[1].rel = "/etc"; }},
      {"an ignore file of another name", [](WalkMemo& m) { m.dirs[0].ignores[0].name = "passwd"; }},
      {"names of an unsettled folder", [](WalkMemo& m) { m.dirs[0].settled = false; }},
  };
  for (const auto& f : forged) {
    WalkMemo m = sample();
    f.make(m);
    EXPECT_FALSE(decode_walk_memo(encode_walk_memo(m))) << f.what;
  }
}

// A large memo is read on several threads, each taking a run of folders: it
// reads back whole, and a forged folder in any run makes none of it read.
TEST(WalkMemoFile, ALargeMemoReadsBackWholeAndAForgedFolderAnywhereIsRefused) {
  WalkMemo m;
  for (int d = 0; d < 5000; ++d) {
    WalkMemo::Dir dir;
    dir.rel = d == 0 ? "" : "d" + std::to_string(d);
    dir.ino = static_cast<uint64_t>(d);
    dir.settled = d % 7 != 0;
    if (dir.settled) {
      m.keep_names(dir, {{"f" + std::to_string(d), WalkMemo::Name::Mark::Stat, platform::EntryKind::File, false, false},
                         {"g", WalkMemo::Name::Mark::Stat, platform::EntryKind::Link, true, false}});
    }
    if (d % 11 == 0) dir.ignores.push_back({".ignorepaths", 1, 2, 3, static_cast<uint64_t>(d)});
    m.dirs.push_back(std::move(dir));
  }
  const Bytes bytes = encode_walk_memo(m);
  auto back = decode_walk_memo(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(encode_walk_memo(*back), bytes);
  EXPECT_EQ(back->dirs[4999].names_kept().at(0).name, "f4999");
  // Sealed, but with a mark that leads into the middle of a record (or, the
  // first, past the count).
  const size_t marks_at = bytes.size() - 32 - 8 * ((5000 + 63) / 64);
  for (size_t mark : {size_t{0}, size_t{40}, size_t{78}}) {
    Bytes forged = bytes.substr(0, bytes.size() - 32);
    forged[marks_at + mark * 8] = static_cast<char>(forged[marks_at + mark * 8] ^ 0x01);
    seal(forged);
    EXPECT_FALSE(decode_walk_memo(forged)) << mark;
  }
  for (size_t at : {size_t{1}, size_t{2600}, size_t{4999}}) {
    WalkMemo forged = *back;
    forged.dirs[at].rel = "../x";
    EXPECT_FALSE(decode_walk_memo(encode_walk_memo(forged))) << at;
    forged = *back;
    forged.dirs[at].names.push_back({"a/b", WalkMemo::Name::Mark::Stat, platform::EntryKind::File, false, false});
    EXPECT_FALSE(decode_walk_memo(encode_walk_memo(forged))) << at;
  }
}

}  // namespace
}  // namespace trov::worktree
