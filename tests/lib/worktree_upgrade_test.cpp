/*
 * Checks that upgrade_worktree_encoding rewrites a worktree's ids from encoding 0 to 2 and leaves
 * one already at 2 alone. The tests write the state and index files by hand; the upgrade takes new
 * ids from the store's encoding map and asks the server, through a hook, for those the map lacks.
 * Both files are then read back. No network is needed, since ctx.connect is replaced by a function
 * that counts its calls and returns an offline client.
 */
#include <gtest/gtest.h>

#include "lib/ctx.h"
#include "lib/local/changesets.h"
#include "lib/worktree/index.h"
#include "lib/worktree/lock.h"
#include "lib/worktree/upgrade.h"
#include "lib/worktree/worktree.h"
#include "tests/lib/worktree_fixture.h"

namespace trov::worktree {
namespace {

using worktree_test::TempDir;

Hash h(uint8_t c) {
  Hash x;
  x.bytes.fill(c);
  return x;
}

class WorktreeUpgrade : public ::testing::Test {
 protected:
  TempDir tmp;
  ctx::Ctx ctx;
  // Has to be declared after tmp, because members are initialised in declaration order and this
  // one reads tmp.
  std::filesystem::path root = tmp.path() / "wt";
  int clients = 0;

  void SetUp() override {
    ctx::ClientEnv env;
    env.config_dir = tmp.path() / "config";
    env.data_dir = tmp.path() / "data";
    ctx = *ctx::make(env, {}, tmp.path(), std::nullopt, std::nullopt, std::nullopt);
    ctx.connect = [this](const ctx::Ctx&, std::string_view url) -> client::Result<std::unique_ptr<client::Client>> {
      ++clients;
      return std::unique_ptr<client::Client>(std::make_unique<client::OfflineClient>(std::string(url)));
    };
  }
  void TearDown() override { unlock(root); }

  WorktreeState old_state() {
    WorktreeState s;
    s.server = "http://127.0.0.1:7878";
    s.project = "demo";
    s.base_tree = h(1);
    s.base_root = h(2);
    s.encoding = 0;
    return s;
  }
};

TEST_F(WorktreeUpgrade, CurrentWorktreeIsLeftAlone) {
  WorktreeState s = old_state();
  s.encoding = 2;
  worktree_test::put(state_path(root), state_json(s));
  ASSERT_TRUE(upgrade_worktree_encoding(ctx, root, {}));
  EXPECT_EQ(clients, 0);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data"));  // no store opened
}

TEST_F(WorktreeUpgrade, ConvertsIdsThroughTheStoreMapAndTheServer) {
  worktree_test::put(state_path(root), state_json(old_state()));
  // The last hash, h(3), is the graph id and is missing from the store map below, so it has to
  // come from the server. h(9) is not asked for.
  FileMap base{{"a", FileRef{h(9), false, false, h(3)}}};
  ASSERT_TRUE(write_file_atomic(trov_dir(root) / "index", index_file_bytes(h(2), base, {})));
  {
    // The block closes this store before the upgrade opens it again.
    auto store = open_store_of(ctx.client.data_dir, old_state());
    ASSERT_TRUE(store);
    // Old id n becomes n + 10 here and in the fetcher, so each result shows which id it came from:
    // h(12) can only stem from h(2).
    ASSERT_TRUE(local::add_encoding_map(*store, {{h(1), h(11)}, {h(2), h(12)}}));
  }
  std::vector<Hash> asked;
  EncodingHooks hooks;
  hooks.fetcher = [&](client::Client&, std::string_view) -> IdFetcher {
    return [&](const std::vector<Hash>& ids) -> client::Result<std::map<Hash, Hash>> {
      asked = ids;
      return std::map<Hash, Hash>{{h(3), h(13)}};
    };
  };
  auto r = upgrade_worktree_encoding(ctx, root, hooks);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(clients, 1);
  EXPECT_EQ(asked, std::vector<Hash>{h(3)});  // only what the store's map lacks
  auto s = read_state(root);
  EXPECT_EQ(s->encoding, 2u);
  EXPECT_EQ(s->base_tree, h(11));
  EXPECT_EQ(s->base_root, h(12));
  auto idx = read_index(worktree_test::get(trov_dir(root) / "index"));
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->base_id, h(12));
  EXPECT_EQ(idx->base.at("a").graph, h(13));
  EXPECT_FALSE(holds_lock(root));  // taken for the rewrite, then released
}

}  // namespace
}  // namespace trov::worktree
