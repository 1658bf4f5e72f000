#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/changeset.h"
#include "core/utf8.h"
#include "lib/worktree/compose.h"
#include "lib/local/store.h"
#include "lib/worktree/file_map.h"
#include "tests/lib/worktree_fixture.h"

namespace trov::worktree {
namespace {

using worktree_test::put;
using worktree_test::TempDir;

Hash h(uint8_t c) {
  Hash x;
  x.bytes.fill(c);
  return x;
}

TEST(WorktreeFileMaps, DiffInPathOrder) {
  FileMap a{{"b", FileRef{h(1)}}, {"d", FileRef{h(2)}}, {"e", FileRef{h(3)}}, {"l", FileRef{h(4)}}};
  FileMap b{{"a", FileRef{h(1)}}, {"d", FileRef{h(9)}}, {"e", FileRef{h(3), true}}, {"l", FileRef{h(4), false, true}}};
  EXPECT_TRUE(diff_file_maps(a, a).empty());
  EXPECT_EQ(diff_file_maps(a, b),
            (ChangeList{{"a", "added"}, {"b", "deleted"}, {"d", "modified"}, {"e", "mode"}}));
}

TEST(WorktreeFileMaps, DescribeChanges) {
  std::vector<FileChange> changes{
      FileChange{"new/name", FileRef{h(1)}, FileRef{h(2)}, std::string("old/name"), {}},
      FileChange{"old/name", FileRef{h(1)}, std::nullopt, std::nullopt, {}},
      FileChange{"x", std::nullopt, FileRef{h(1)}, std::nullopt, {}},
      FileChange{"m", FileRef{h(1)}, FileRef{h(1), true}, std::nullopt, {}},
      FileChange{"z", std::nullopt, std::nullopt, std::nullopt, {}},
  };
  EXPECT_EQ(describe_file_changes(changes, {"old/name"}),
            (ChangeList{{"old/name \u2192 new/name", "renamed"}, {"x", "added"}, {"m", "mode"}, {"z", "modified"}}));
}

TEST(WorktreeFileMaps, ReadFileAndBlobs) {
  TempDir tmp;
  Worktree wt;
  wt.root = tmp.path();
  auto st = local::open_store(tmp.path() / "store");
  ASSERT_TRUE(st) << st.error().display();
  put(tmp.path() / "f", "bytes");
  ASSERT_EQ(::symlink("a\\b", (tmp.path() / "ln").c_str()), 0);
  EXPECT_EQ(**read_file(wt, "f"), "bytes");
  EXPECT_EQ(**read_file(wt, "ln"), "a\\b");  // a backslash is part of a name here
  EXPECT_FALSE(*read_file(wt, "missing"));

  Hash stale = h(5);
  auto ref = ensure_file_blob(wt, *st, "f", FileRef{stale, true});
  ASSERT_TRUE(ref) << ref.error().display();
  EXPECT_EQ(ref->blob, hash::blob_id(std::string_view("bytes")));
  EXPECT_TRUE(ref->exec);
  std::filesystem::remove(tmp.path() / "f");
  EXPECT_EQ(ensure_file_blob(wt, *st, "f", *ref)->blob, ref->blob);  // held: nothing read
  auto gone = ensure_file_blob(wt, *st, "f", FileRef{stale});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "f disappeared");
  // Link targets that are not UTF-8: one replacement for each maximal part
  // that cannot be completed, as other UTF-8 decoders give it, so the text
  // and its blob id agree between clients.
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> lossy[] = {
      {"a\xff" "b", "a" + R + "b"},
      {"\xE2\x82" "A", R + "A"},        // a truncated sequence is one
      {"\xF0\x9F\x98", R},             // at the end too
      {"\xC0\xAF", R + R},              // no such lead byte
      {"\xED\xA0\x80", R + R + R},     // a surrogate
      {"ok\xE2\x82\xAC", "ok\xE2\x82\xAC"},
  };
  for (const auto& [in, want] : lossy) EXPECT_EQ(lossy_utf8(in), want) << in;
}

// Many files at once: read folder by folder (a folder longer than one run,
// the root, a link among them), each ref given its blob, and a clean text
// remembered as checked for conflict markers while one with markers is not.
TEST(WorktreeFileMaps, EnsureFileBlobsReadsEachFileOfEachFolder) {
  TempDir tmp;
  Worktree wt;
  wt.root = tmp.path();
  auto st = local::open_store(tmp.path() / ".store");
  ASSERT_TRUE(st) << st.error().display();
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 70; ++i) files.emplace_back(fmt::format("a/f{:02}", i), fmt::format("a {}\n", i));
  files.emplace_back("a/b/deep", "deep\n");
  files.emplace_back("c/marked", "<<<<<<< mine\nx\n=======\ny\n>>>>>>> theirs\n");
  files.emplace_back("top", "top\n");
  for (const auto& [path, bytes] : files) put(tmp.path() / path, bytes);
  std::filesystem::create_directories(tmp.path() / "d");
  ASSERT_EQ(::symlink("../top", (tmp.path() / "d/ln").c_str()), 0);
  files.emplace_back("d/ln", "../top");
  std::sort(files.begin(), files.end());

  std::vector<FileRef> refs(files.size(), FileRef{h(5)});
  std::vector<WorkingBlob> blobs;
  for (size_t i = 0; i < files.size(); ++i) blobs.push_back({files[i].first, &refs[i]});
  ASSERT_TRUE(ensure_file_blobs(wt, *st, blobs));
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [path, bytes] = files[i];
    EXPECT_EQ(refs[i].blob, hash::blob_id(bytes)) << path;
    EXPECT_EQ(*st->get_blob(refs[i].blob), bytes) << path;
    EXPECT_EQ(stored_without_markers(refs[i].blob), path != "c/marked") << path;
  }

  // A file gone since: the first such path in order is named.
  for (const auto& [path, bytes] : files)
    if (path != "d/ln") put(tmp.path() / path, bytes + "more\n");
  std::filesystem::remove(tmp.path() / "a/f40");
  std::filesystem::remove(tmp.path() / "a/f20");
  std::vector<FileRef> again(files.size(), FileRef{h(6)});
  for (size_t i = 0; i < files.size(); ++i) blobs[i].ref = &again[i];
  auto r = ensure_file_blobs(wt, *st, blobs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "a/f20 disappeared");

  // A file too large for the store is named.
  put(tmp.path() / "a/f20", "x");
  put(tmp.path() / "a/f40", "x");
  std::string noise;  // that does not compress
  for (uint32_t x = 1; noise.size() < 5000;) noise.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
  put(tmp.path() / "big", noise);
  ::sqlite3_limit(st->conn().raw(), SQLITE_LIMIT_LENGTH, 1000);
  FileRef big{h(7)};
  auto too_big = ensure_file_blobs(wt, *st, {{"big", &big}});
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().display().find("storing big"), std::string::npos) << too_big.error().display();
}

TEST(WorktreeFileMaps, SetBaseMap) {
  Worktree wt;
  wt.stored_base = StoredBase(FileMap{{"old", FileRef{h(1)}}});
  set_base_map(wt, {}, h(3));
  EXPECT_TRUE(wt.stored_base.empty());
  EXPECT_EQ(wt.state.base_root, h(3));
  set_base_map(wt, {{"a", FileRef{h(2)}}}, std::nullopt);
  EXPECT_TRUE(wt.stored_base.empty());
  EXPECT_FALSE(wt.state.base_root);
}

// The stored base snapshot: graph ids take no part; the change list holds
// new and changed entries and removals, by path ("a-b" sorts before "a/x").
TEST(WorktreeFileMaps, StoredBaseComparesAndLists) {
  FileMap old_map{{"a/x", FileRef{h(1)}}, {"a-b", FileRef{h(2)}}, {"gone", FileRef{h(3)}}, {"m", FileRef{h(4)}}};
  StoredBase stored(old_map);
  EXPECT_EQ(stored.size(), 4u);
  EXPECT_TRUE(stored.same_as(old_map));
  EXPECT_TRUE(stored.changes_to(old_map).empty());
  FileMap graphs = old_map;
  graphs["m"].graph = h(9);
  EXPECT_TRUE(stored.same_as(graphs));
  EXPECT_TRUE(stored.changes_to(graphs).empty());

  FileMap new_map = old_map;
  new_map.erase("gone");
  new_map["a/x"].blob = h(5);
  new_map["m"].exec = true;
  new_map["new"] = FileRef{h(6), false, true, std::nullopt};
  EXPECT_FALSE(stored.same_as(new_map));
  ChangeMap want{{"a/x", new_map["a/x"]}, {"gone", std::nullopt}, {"m", new_map["m"]}, {"new", new_map["new"]}};
  EXPECT_EQ(stored.changes_to(new_map), want);
  EXPECT_FALSE(StoredBase().same_as(old_map));
  EXPECT_TRUE(StoredBase().same_as({}));
  EXPECT_EQ(StoredBase().changes_to({{"a", FileRef{h(1)}}}).size(), 1u);
}

TEST(WorktreeCompose, ReplaysAppliedChangesetsInOrder) {
  MemoryStore store;
  Worktree wt;
  Hash a1 = *store.put_blob("1\n"), a2 = *store.put_blob("2\n"), b = *store.put_blob("b\n");
  wt.base = {{"a", FileRef{a1}}, {"b", FileRef{b}}};
  Uuid first, second, unknown;
  first.bytes[0] = 1;
  second.bytes[0] = 2;
  unknown.bytes[0] = 3;
  wt.state.applied = {first, unknown, second};
  wt.applied[first] = {FileChange{"a", FileRef{a1}, FileRef{a2}, std::nullopt, {}}};
  wt.applied[second] = {FileChange{"b", FileRef{b}, std::nullopt, std::nullopt, {}}};
  auto all = apply_changesets(wt, store);
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(all->files, (FileMap{{"a", FileRef{a2}}}));
  EXPECT_TRUE(all->conflicts.empty());
  auto without = apply_changesets(wt, store, first);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->files, (FileMap{{"a", FileRef{a1}}}));
  wt.state.applied.clear();
  EXPECT_EQ(apply_changesets(wt, store)->files, wt.base);
}

}  // namespace
}  // namespace trov::worktree
