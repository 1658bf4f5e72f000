#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "core/file_change_json.h"
#include "core/json_record.h"
#include "lib/local/store.h"
#include "lib/worktree/applied_cache.h"
#include "lib/worktree/change_digest.h"
#include "lib/worktree/index.h"
#include "lib/worktree/lock.h"
#include "lib/worktree/worktree.h"
#include "platform/fs.h"
#include "tests/lib/worktree_fixture.h"

namespace trov::worktree {
namespace {

using worktree_test::TempDir;

class WorktreeLoadSave : public ::testing::Test {
 protected:
  TempDir tmp;
  std::filesystem::path root = tmp.path() / "wt";
  std::filesystem::path data = tmp.path() / "data";

  void TearDown() override { unlock(root); }

  WorktreeState state() {
    WorktreeState s;
    s.server = "http://127.0.0.1:7878";
    s.project = "demo";
    s.encoding = CURRENT_ENCODING;
    return s;
  }
  local::LocalStore store() {
    auto s = open_store_of(data, state());
    EXPECT_TRUE(s) << s.error().display();
    return std::move(*s);
  }
  FileMap files(const local::LocalStore& st, std::initializer_list<std::pair<const char*, const char*>> list) {
    FileMap m;
    for (auto [p, text] : list) m[p] = FileRef{*st.put_blob(text)};
    return m;
  }
};

TEST_F(WorktreeLoadSave, CreateStoresTheBaseAndASecondSaveWritesNothing) {
  auto st = store();
  FileMap base = files(st, {{"a.txt", "a\n"}, {"src/b.txt", "b\n"}});
  auto wt = create(root, data, state(), base);
  ASSERT_TRUE(wt) << wt.error().display();
  ASSERT_TRUE(wt->state.base_root);
  EXPECT_EQ(*object::list_files(st, *wt->state.base_root, {}), base);

  // The index names the tree; the next load takes the base from it.
  Bytes idx = worktree_test::get(root / ".trov" / "index");
  EXPECT_EQ(idx.substr(0, 8), "TROVIDX1");
  ASSERT_TRUE(read_index(idx));
  auto times = [&] {
    return std::vector{worktree_test::mtime_of(root / ".trov" / "index"),
                       worktree_test::mtime_of(root / ".trov" / "worktree.json"),
                       worktree_test::mtime_of(root / ".trov" / "applied.json")};
  };
  auto before = times();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A data directory that holds no store proves that none is opened.
  auto loaded = load(root, tmp.path() / "elsewhere");
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->base, base);
  ASSERT_TRUE(save(*loaded));
  auto after = times();
  for (size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(worktree_test::same_time(before[i], after[i])) << i;
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "elsewhere"));

  // A change of graph ids alone is not stored again but reaches the index.
  Hash g = *st.put_blob("graph stand-in");
  loaded->base["a.txt"].graph = g;
  Hash old_root = *loaded->state.base_root;
  ASSERT_TRUE(save(*loaded));
  EXPECT_EQ(*loaded->state.base_root, old_root);
  EXPECT_EQ(read_index(worktree_test::get(root / ".trov" / "index"))->base.at("a.txt").graph, g);

  // A real change updates the tree.
  loaded->base.erase("src/b.txt");
  ASSERT_TRUE(save(*loaded));
  EXPECT_NE(*loaded->state.base_root, old_root);
  auto again = load(root, data);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->base.size(), 1u);
}

TEST_F(WorktreeLoadSave, LegacyFilesAreReadThenReplaced) {
  auto st = store();
  Hash blob = *st.put_blob("x\n");
  WorktreeState s = state();
  worktree_test::put(root / ".trov" / "worktree.json", state_json(s));
  worktree_test::put(root / ".trov" / "base.json", "{\"x\":{\"blob\":\"" + hash::to_hex(blob) + "\"}}");
  worktree_test::put(root / ".trov" / "index.json",
                     "{\"x\":{\"size\":2,\"mtime_ns\":5,\"blob\":\"" + hash::to_hex(blob) + "\",\"exec\":false}}");
  auto wt = load(root, data);
  ASSERT_TRUE(wt) << wt.error().display();
  EXPECT_EQ(wt->base.at("x").blob, blob);
  EXPECT_EQ(wt->index.at("x").mtime_ns, 5u);
  ASSERT_TRUE(save(*wt));
  EXPECT_TRUE(wt->state.base_root);
  EXPECT_FALSE(std::filesystem::exists(root / ".trov" / "base.json"));
  EXPECT_FALSE(std::filesystem::exists(root / ".trov" / "index.json"));
  auto reread = read_state(root);
  EXPECT_EQ(reread->base_root, wt->state.base_root);
}

TEST_F(WorktreeLoadSave, FallsBackWhenIndexAndStateDisagree) {
  auto st = store();
  FileMap base = files(st, {{"a", "1"}});
  auto wt = create(root, data, state(), base);
  ASSERT_TRUE(wt);
  // The index names another tree (a save that stopped before worktree.json).
  Bytes idx = index_file_bytes(Hash{}, {}, {{"a", IndexEntry{base["a"].blob, 1, 42, false, false}}});
  ASSERT_TRUE(write_file_atomic(root / ".trov" / "index", idx));
  auto loaded = load(root, data);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->base, base);                   // listed from the store
  EXPECT_EQ(loaded->index.at("a").mtime_ns, 42u);  // stat cache kept

  // base_root names a tree the store lacks, no index, no base.json: empty.
  WorktreeState s = loaded->state;
  s.base_root = Hash{};
  s.base_root->bytes[0] = 1;
  ASSERT_TRUE(write_state_file(state_path(root), s));
  std::filesystem::remove(root / ".trov" / "index");
  auto empty = load(root, data);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->base.empty());
  EXPECT_TRUE(empty->index.empty());
}

TEST_F(WorktreeLoadSave, FindRootAndRetarget) {
  std::filesystem::create_directories(root / "x" / ".trov");  // no worktree.json: not a root
  std::filesystem::create_directories(root / "x" / "y");
  EXPECT_FALSE(find_root(root / "x" / "y"));
  worktree_test::put(root / ".trov" / "worktree.json", state_json(state()));
  EXPECT_EQ(find_root(root / "x" / "y"), root);

  EXPECT_FALSE(*retarget_state(root, "https://other", "demo", "https://new", "moved"));
  EXPECT_EQ(read_state(root)->server, "http://127.0.0.1:7878");
  EXPECT_TRUE(*retarget_state(root, "http://127.0.0.1:7878", "demo", "https://new", "moved"));
  EXPECT_EQ(read_state(root)->project, "moved");
}

}  // namespace
}  // namespace trov::worktree

namespace trov::worktree {
namespace {

// applied.json changed by anyone but this client's save (an older client, a
// hand edit, a copy from elsewhere) is what the next load reads, whatever its
// binary copy beside it says.
TEST_F(WorktreeLoadSave, EachAppliedChangesetsTextComesFromAppliedJsonWhileTheSetIsUnchanged) {
  auto st = store();
  auto wt = create(root, data, state(), {});
  ASSERT_TRUE(wt) << wt.error().display();
  const Uuid one = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  const Uuid two = *Uuid::parse("00000000-0000-4000-8000-000000000002");
  const FileRef a{*st.put_blob("a\n")}, b{*st.put_blob("b\n")};
  wt->applied[one] = {FileChange{"a.txt", std::nullopt, a, std::nullopt, {}}};
  wt->applied[two] = {FileChange{"b.txt", std::nullopt, b, std::nullopt, {}},
                      FileChange{"c.txt", a, std::nullopt, std::nullopt, {}}};
  wt->state.applied = {one, two};
  const auto text_of = [](const AppliedChanges& m, const Uuid& id) { return json::to_json(m.at(id)); };
  // The text given for one changeset stands where the map writes it.
  for (const Uuid& id : {one, two})
    EXPECT_EQ(applied_json(wt->applied, WrittenChanges{id, text_of(wt->applied, id)}), applied_json(wt->applied));

  ASSERT_TRUE(save(*wt, WrittenChanges{two, text_of(wt->applied, two)}));
  const auto json_path = root / ".trov" / "applied.json";
  EXPECT_EQ(worktree_test::get(json_path), applied_json(wt->applied));
  EXPECT_EQ(applied_changes_text(*wt, two), text_of(wt->applied, two));
  for (bool from_cache : {true, false}) {
    SCOPED_TRACE(from_cache ? "applied.cache" : "applied.json");
    if (!from_cache) std::filesystem::remove(root / ".trov" / "applied.cache");
    auto loaded = load(root, data);
    ASSERT_TRUE(loaded) << loaded.error().display();
    for (const Uuid& id : {one, two}) EXPECT_EQ(applied_changes_text(*loaded, id), text_of(wt->applied, id));
    EXPECT_FALSE(applied_changes_text(*loaded, Uuid::new_v4()));
    // Changed in memory, the set is no longer the file's.
    loaded->applied[one].clear();
    EXPECT_FALSE(applied_changes_text(*loaded, two));
  }
  // A save of another set gives that set's text.
  wt->applied[one].push_back(FileChange{"d.txt", std::nullopt, b, std::nullopt, {}});
  ASSERT_TRUE(save(*wt));
  EXPECT_EQ(applied_changes_text(*wt, one), text_of(wt->applied, one));
  EXPECT_EQ(load(root, data)->applied, wt->applied);
}

// applied.json staged ahead of a save is the text the save would write,
// and in place only once the save puts it there.
TEST_F(WorktreeLoadSave, AStagedAppliedJsonIsWhatTheSaveWritesAndOnlyTheSavePutsItInPlace) {
  auto st = store();
  const Uuid one = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  const Uuid two = *Uuid::parse("00000000-0000-4000-8000-000000000002");
  const Uuid three = *Uuid::parse("00000000-0000-4000-8000-000000000003");
  const FileRef a{*st.put_blob("a\n")}, b{*st.put_blob("b\n")};
  const std::vector<FileChange> recorded{FileChange{"n.txt", std::nullopt, b, std::nullopt, {}},
                                         FileChange{"a.txt", a, b, std::nullopt, {}}};
  const std::string recorded_text = json::to_json(recorded);
  struct Case {
    const char* what;
    Uuid id;                 // the changeset whose text is given
    bool other_set = false;  // the save has another applied set than the one staged
    bool saved = true;
  };
  const std::vector<Case> cases = {
      {"a changeset applied already", one},
      {"a changeset the save applies, between two others", two},
      {"another applied set by the save", three, true},
      {"dropped unsaved", one, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root);
    unlock(root);
    auto wt = create(root, data, state(), {});
    ASSERT_TRUE(wt) << wt.error().display();
    wt->applied[one] = {FileChange{"a.txt", std::nullopt, a, std::nullopt, {}}};
    wt->applied[three] = {FileChange{"c.txt", std::nullopt, a, std::nullopt, {}}};
    wt->state.applied = {one, three};
    ASSERT_TRUE(save(*wt));
    const auto json_path = root / ".trov" / "applied.json";
    const std::string before = worktree_test::get(json_path);

    // A stat entry and a base entry the save has not stored yet: the index
    // made while staging is made again for the base's new root.
    wt->index["a.txt"] = IndexEntry{a.blob, 2, 12345, false, false};
    wt->base["b.txt"] = b;
    StagedApplied staged = stage_applied(*wt, WrittenChanges{c.id, recorded_text}, &recorded);
    AppliedChanges expect = wt->applied;
    if (c.saved) {
      wt->applied[c.id] = recorded;
      if (c.other_set) wt->applied.erase(one);
      if (std::find(wt->state.applied.begin(), wt->state.applied.end(), c.id) == wt->state.applied.end())
        wt->state.applied.push_back(c.id);
      expect = wt->applied;
      ASSERT_TRUE(save(*wt, std::move(staged)));
      EXPECT_EQ(worktree_test::get(json_path), applied_json(expect));
      EXPECT_EQ(wt->applied_on_disk, applied_digest(expect));  // worked out on the staging thread
      // applied.cache (made ahead for the set staged) is of that very file.
      auto cache = read_applied_cache(root, applied_json_key(root).value());
      ASSERT_TRUE(cache);
      EXPECT_EQ(cache->applied, expect);
      EXPECT_EQ(cache->digest, applied_digest(expect));
      auto index = read_index(worktree_test::get(root / ".trov" / "index"));
      ASSERT_TRUE(index);
      EXPECT_EQ(index->base_id, wt->state.base_root);
      EXPECT_EQ(index->base, wt->base);
      EXPECT_EQ(index->stat, wt->index);
      // A loaded worktree reads the text from the file.
      auto reloaded = load(root, data);
      ASSERT_TRUE(reloaded) << reloaded.error().display();
      EXPECT_EQ(applied_changes_text(*reloaded, c.id), recorded_text);
    } else {
      staged = StagedApplied();
      EXPECT_EQ(worktree_test::get(json_path), before);
    }
    for (const auto& e : std::filesystem::directory_iterator(root / ".trov"))
      EXPECT_FALSE(platform::is_temp_name(e.path().filename().string())) << e.path();
    for (bool from_cache : {true, false}) {
      if (!from_cache) std::filesystem::remove(root / ".trov" / "applied.cache");
      auto loaded = load(root, data);
      ASSERT_TRUE(loaded) << loaded.error().display();
      EXPECT_EQ(loaded->applied, expect) << (from_cache ? "applied.cache" : "applied.json");
    }
  }
}

// With one changeset applied its text is found without reading it, as
// this client writes applied.json and as another may (white space).
TEST_F(WorktreeLoadSave, TheOnlyAppliedChangesetsTextRunsToTheEndOfAppliedJson) {
  auto st = store();
  auto wt = create(root, data, state(), {});
  ASSERT_TRUE(wt) << wt.error().display();
  const Uuid id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  const FileRef a{*st.put_blob("a\n")};
  const std::vector<FileChange> changes{FileChange{"a}.txt", std::nullopt, a, std::nullopt, {}}};
  const std::string text = json::to_json(changes);
  wt->applied[id] = changes;
  wt->state.applied = {id};
  ASSERT_TRUE(save(*wt));
  const auto json_path = root / ".trov" / "applied.json";
  const std::string key = "\"" + id.to_string() + "\"";
  for (const std::string& file : {worktree_test::get(json_path), "{ " + key + " :\n  " + text + " \n}\n"}) {
    SCOPED_TRACE(file);
    worktree_test::put(json_path, file);
    std::filesystem::remove(root / ".trov" / "applied.cache");
    auto loaded = load(root, data);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(applied_changes_text(*loaded, id), text);
    EXPECT_FALSE(applied_changes_text(*loaded, Uuid::new_v4()));
  }
}

TEST_F(WorktreeLoadSave, AppliedJsonChangedBesideItsCopyIsWhatLoads) {
  auto st = store();
  auto wt = create(root, data, state(), {});
  ASSERT_TRUE(wt) << wt.error().display();
  const Uuid id = Uuid::new_v4();
  const FileRef a{*st.put_blob("a\n")}, b{*st.put_blob("b\n")};
  wt->applied[id] = {FileChange{"a.txt", std::nullopt, a, std::nullopt, {}},
                     FileChange{"b.txt", std::nullopt, b, std::nullopt, {}}};
  wt->state.applied = {id};
  ASSERT_TRUE(save(*wt));
  const auto json_path = root / ".trov" / "applied.json";
  const auto copy_path = root / ".trov" / "applied.cache";
  ASSERT_TRUE(std::filesystem::exists(copy_path));
  EXPECT_EQ(load(root, data)->applied, wt->applied);

  AppliedChanges one = wt->applied;
  one[id].pop_back();
  AppliedChanges swapped = wt->applied;
  std::swap(swapped[id][0].new_, swapped[id][1].new_);  // same length of JSON
  struct Case {
    const char* what;
    std::function<void()> change;
    AppliedChanges expect;
  };
  const std::vector<Case> cases = {
      {"rewritten in place by an older client",
       [&] {
         std::ofstream(json_path, std::ios::binary | std::ios::trunc) << applied_json(one);
       },
       one},
      {"an edit of the same size within the same instant",
       [&] {
         auto mtime = std::filesystem::last_write_time(json_path);
         std::string text = applied_json(swapped);
         ASSERT_EQ(text.size(), std::filesystem::file_size(json_path));
         std::ofstream(json_path, std::ios::binary | std::ios::in | std::ios::out) << text;
         std::filesystem::last_write_time(json_path, mtime);
       },
       swapped},
      {"a damaged copy",
       [&] {
         std::string bytes = worktree_test::get(copy_path);
         bytes[bytes.size() - 40] ^= 0x20;
         worktree_test::put(copy_path, bytes);
       },
       wt->applied},
      {"the copy of an earlier applied.json",
       [&] {
         std::string earlier = worktree_test::get(copy_path);
         auto other = load(root, data);
         other->applied = one;
         ASSERT_TRUE(save(*other));
         worktree_test::put(copy_path, earlier);
       },
       one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Back to the saved state with its copy, then the change.
    auto fresh = load(root, data);
    ASSERT_TRUE(fresh);
    fresh->applied = wt->applied;
    ASSERT_TRUE(save(*fresh));
    c.change();
    auto loaded = load(root, data);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->applied, c.expect);
    // The next load reads the copy made again, with the same result.
    EXPECT_EQ(load(root, data)->applied, c.expect);
  }
}

}  // namespace
}  // namespace trov::worktree
