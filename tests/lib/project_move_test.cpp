// Bringing the local store and the worktrees of a moved project along, on
// real store files: moved, merged, or, when the old and the new folder are
// one folder on disk, left as they are.

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/ctx.h"
#include "lib/local/changesets.h"
#include "lib/local/gc.h"
#include "lib/project.h"
#include "lib/worktree/lock.h"
#include "lib/worktree/state.h"
#include "lib/worktree/worktree.h"
#include "tests/lib/local_fixture.h"

namespace trov {
namespace {

namespace fs = std::filesystem;

// All paths lie under one temporary directory, with the stores in its data folder and the worktree
// roots beside it. dir is declared before ctx, so the directory goes only after the context is
// destroyed.
struct Machine {
  testing_local::TempDir dir;
  ctx::Ctx ctx;
  Machine() {
    ctx.client.data_dir = dir.path() / "data";
    ctx.dir = dir.path();
  }
  fs::path store_of(const std::string& server, const std::string& project) {
    return *local::store_dir(ctx.client.data_dir, server, project);
  }
  // A store with one unsynced changeset and one registered worktree.
  fs::path worktree_with_work(const std::string& server, const std::string& title) {
    fs::path root = dir.path() / title;
    fs::create_directories(root);
    worktree::WorktreeState state;
    state.server = server;
    state.project = "web";
    state.encoding = worktree::CURRENT_ENCODING;
    auto wt = worktree::create(root, ctx.client.data_dir, state, {});
    EXPECT_TRUE(wt) << wt.error().display();
    // Let go of the worktree, so that it is not held when relocate_local rewrites its state.
    worktree::unlock(root);
    auto store = local::open_store(store_of(server, "web"));
    EXPECT_TRUE(store);
    local::LocalChangeset c;
    // A new id for each changeset keeps two of them apart when their stores are merged.
    c.id = Uuid::new_v4();
    c.title = title;
    c.state = "local";
    c.dirty = true;
    EXPECT_TRUE(local::save_changeset(*store, c));
    EXPECT_TRUE(local::add_worktree(*store, root));
    return root;
  }
  std::vector<std::string> titles_in(const fs::path& store_dir) {
    auto store = local::open_store(store_dir);
    std::vector<std::string> out;
    auto listed = local::list_changesets(*store);
    for (const auto& c : *listed) out.push_back(c.title);
    // Sorted so that the comparisons do not depend on the order in which the store lists its
    // changesets.
    std::sort(out.begin(), out.end());
    return out;
  }
};

api::ProjectMove moved_to(const std::string& server, const std::string& project) { return {"moved", server, project}; }

TEST(ProjectMove, OneFolderUnderTwoNamesKeepsItsWork) {
  struct Case {
    const char* name;
    bool link;  // the new folder is a link to the old one; else the same path text
  };
  // Merging a folder into itself and then removing the source would destroy the only copy of the
  // work, so both ways of reaching one folder are tried.
  for (const Case& c : {Case{"same path", false}, Case{"a link to it", true}}) {
    SCOPED_TRACE(c.name);
    Machine m;
    fs::path root = m.worktree_with_work("http://127.0.0.1:7001", "unsynced");
    // Changing only http to https keeps the store path, as the assertion below confirms. Another
    // host gives another path, which is then made a link to the old folder.
    std::string new_server = c.link ? "http://elsewhere:7001" : "https://127.0.0.1:7001";
    fs::path old_dir = m.store_of("http://127.0.0.1:7001", "web");
    fs::path new_dir = m.store_of(new_server, "web");
    if (c.link) {
      // The link needs an existing parent, but new_dir itself must not exist yet, or creating the
      // link would throw.
      fs::create_directories(new_dir.parent_path());
      fs::create_directory_symlink(old_dir, new_dir);
    } else {
      ASSERT_EQ(old_dir, new_dir);
    }
    auto followed = project::relocate_local(m.ctx, "http://127.0.0.1:7001", "web", moved_to(new_server, "web"));
    ASSERT_TRUE(followed) << followed.error().display();
    EXPECT_EQ(m.titles_in(old_dir), std::vector<std::string>{"unsynced"});
    EXPECT_EQ(followed->worktrees, std::vector<std::string>{root.string()});
    // The store stays where it is, yet the worktree must still be pointed at the new server.
    EXPECT_EQ(worktree::read_state(root)->server, new_server);
  }
}

TEST(ProjectMove, StoresAreMovedOrMerged) {
  Machine m;
  fs::path a = m.worktree_with_work("http://old:1", "from old");
  // The new server is given without a scheme; it comes back with https in front, both in the
  // result and in the worktree's state.
  auto followed = project::relocate_local(m.ctx, "http://old:1", "web", moved_to("new:2", "site"));
  ASSERT_TRUE(followed) << followed.error().display();
  EXPECT_EQ(followed->server, "https://new:2");
  EXPECT_FALSE(followed->signed_in);
  EXPECT_FALSE(fs::exists(m.store_of("http://old:1", "web")));
  EXPECT_EQ(m.titles_in(m.store_of("https://new:2", "site")), std::vector<std::string>{"from old"});
  auto state = worktree::read_state(a);
  EXPECT_EQ(state->server, "https://new:2");
  EXPECT_EQ(state->project, "site");

  // A store at both places: merged into the new one, the old one gone.
  fs::path b = m.worktree_with_work("http://old:1", "second");
  // The first move removed the old store, so worktree_with_work has just made it again. This
  // handle on the target stays open through the merge, which has to work beside it.
  auto target = local::open_store(m.store_of("https://new:2", "site"));
  ASSERT_TRUE(target);
  auto again = project::relocate_local(m.ctx, "http://old:1", "web", moved_to("https://new:2", "site"));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(fs::exists(m.store_of("http://old:1", "web")));
  EXPECT_EQ(m.titles_in(m.store_of("https://new:2", "site")), (std::vector<std::string>{"from old", "second"}));
  // Only the worktree that came along this time is listed, not a, which moved before.
  EXPECT_EQ(again->worktrees, std::vector<std::string>{b.string()});
}

}  // namespace
}  // namespace trov
