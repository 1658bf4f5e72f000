// Collecting a project's local store after a sync: what every registered
// worktree and every changeset record still needs stays, the rest goes.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/bytes.h"
#include "lib/local/changesets.h"
#include "lib/local/gc.h"
#include "lib/work/sync.h"
#include "lib/worktree/lock.h"
#include "lib/worktree/worktree.h"
#include "tests/lib/local_fixture.h"

namespace trov {
namespace {

namespace fs = std::filesystem;
using testing_local::TempDir;

Hash put_blob(const local::LocalStore& store, const std::string& text) {
  auto id = store.put(ObjectKind::Blob, text);
  EXPECT_TRUE(id);
  return *id;
}

bool has(const local::LocalStore& store, const Hash& id) { return *local::has_object(store, id); }

struct Project {
  TempDir dir;
  fs::path data = dir.path() / "data";
  local::LocalStore store = testing_local::open_fresh(dir.path() / "store");

  // A worktree on disk whose base holds one file, registered in the store.
  fs::path worktree(const std::string& name, const Hash& blob, uint32_t encoding) {
    fs::path root = dir.path() / name;
    fs::create_directories(root);
    worktree::WorktreeState state;
    state.server = "http://127.0.0.1:1";
    state.project = "web";
    state.encoding = encoding;
    FileMap base;
    base["a.txt"] = FileRef{blob, false, false, std::nullopt};
    auto wt = worktree::create(root, data, state, base);
    EXPECT_TRUE(wt) << wt.error().display();
    if (wt) EXPECT_TRUE(worktree::save(*wt));
    worktree::unlock(root);
    EXPECT_TRUE(local::add_worktree(store, root));
    return root;
  }

  void record(const std::string& state, const Hash& blob) {
    local::LocalChangeset c;
    c.id = *Uuid::parse(state == "landed" ? "11111111-1111-4111-8111-111111111111"
                                          : "22222222-2222-4222-8222-222222222222");
    c.title = state;
    c.state = state;
    FileChange fc;
    fc.path = "b.txt";
    fc.new_ = FileRef{blob, false, false, std::nullopt};
    c.changes.push_back(fc);
    EXPECT_TRUE(local::save_changeset(store, c));
  }
};

TEST(SyncCollect, KeepsWhatWorktreesAndUnlandedRecordsNeed) {
  Project p;
  Hash in_base = put_blob(p.store, "base\n");
  Hash in_other_base = put_blob(p.store, "other\n");
  Hash landed = put_blob(p.store, "landed\n");
  Hash archived = put_blob(p.store, "archived\n");
  Hash orphan = put_blob(p.store, "nobody\n");
  p.worktree("w1", in_base, worktree::CURRENT_ENCODING);
  fs::path gone = p.worktree("w2", in_other_base, worktree::CURRENT_ENCODING);
  fs::remove_all(gone);
  p.record("landed", landed);
  p.record("archived", archived);

  auto deleted = sync::collect_garbage(p.store, p.data);
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_GE(*deleted, 3u);
  EXPECT_TRUE(has(p.store, in_base));
  EXPECT_TRUE(has(p.store, archived));
  EXPECT_FALSE(has(p.store, landed));
  EXPECT_FALSE(has(p.store, orphan));
  // The removed worktree no longer counts, and no longer holds its objects.
  EXPECT_FALSE(has(p.store, in_other_base));
  auto listed = local::list_worktrees(p.store);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().filename(), "w1");
  // Collected just now: not due until the store grows by a quarter.
  EXPECT_FALSE(*local::gc_due(p.store));
}

TEST(SyncCollect, AWorktreeInTheOlderEncodingBlocksIt) {
  Project p;
  Hash in_base = put_blob(p.store, "base\n");
  Hash orphan = put_blob(p.store, "nobody\n");
  p.worktree("old", in_base, 1);
  auto deleted = sync::collect_garbage(p.store, p.data);
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_EQ(*deleted, 0u);
  EXPECT_TRUE(has(p.store, orphan));
  // Nothing recorded: the next sync checks again.
  EXPECT_TRUE(*local::gc_due(p.store));
}

}  // namespace
}  // namespace trov
