/*
 * Drives the move of a local store and its worktrees from object encoding 1 to 2, with a fake
 * server on the other end. A fixture builds the old state, the migration runs, and the tests read
 * back the store, the worktree state and the operation log to see that old ids were replaced
 * wherever they were named. Trees are converted locally, and ids the store lacks are looked up on
 * the server. Store and worktree each carry their own encoding mark, and the marks decide whether
 * a later run has work left.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/reencode.h"
#include "core/tree.h"
#include "lib/local/changesets.h"
#include "lib/local/gc.h"
#include "lib/work/migrate.h"
#include "lib/worktree/state.h"
#include "tests/lib/work_apply_fixture.h"

namespace trov::migrate {
namespace {

using work_test::WorkFixture;

// Gives a well-formed id without storing an object, which is how the tests name things the store
// does not have.
Hash some_id(std::string_view text) { return object::hash_object(ObjectKind::Blob, text); }
std::string quoted_hex(const Hash& id) { return "\"" + hash::to_hex(id) + "\""; }

// Plays the server's lookup: ids it knows are mapped, and unknown ones are left out of `map`
// without an error. The body must have a `hashes` array of valid hex, since the results are
// dereferenced unchecked.
json::Value map_answer(const std::map<Hash, Hash>& known, const json::Value& body) {
  json::Value map = json::Value::object();
  for (const auto& v : *body.find("hashes")->as_array()) {
    auto id = *hash::parse_hex(*v.as_string());
    if (auto it = known.find(id); it != known.end()) map.set(hash::to_hex(id), hash::to_hex(it->second));
  }
  json::Value out = json::Value::object();
  out.set("map", map);
  return out;
}

// A store and worktree as an older client left them: a JSON-form tree of a
// JSON-form subtree, a changeset row and an operation log naming the old
// root, a saved record naming it too, and one id only the server can map.
struct OldStore : WorkFixture {
  Hash blob, old_sub, old_root, new_sub, new_root, record_blob, server_only, server_new;
  // Optional so that a test can close the store with `reset()` before other code opens it.
  std::optional<local::LocalStore> st;
  Uuid changeset = Uuid::new_v4();
  std::ostringstream err;

  OldStore() : WorkFixture(5, {{"dir/a.txt", "hello\n"}}) {
    st.emplace(store());
    blob = object::hash_object(ObjectKind::Blob, "hello\n");
    Tree sub;
    sub.entries["a.txt"] = TreeEntry{EntryKind::File, blob, std::nullopt};
    // One tree gets two ids: storing the JSON form yields the old id, and `tree_id` on the same
    // entries yields the new one. The blob's id is the same in both.
    old_sub = *st->put(ObjectKind::Tree, object::encode_tree_json(sub));
    new_sub = object::tree_id(sub);
    Tree top;
    top.entries["dir"] = TreeEntry{EntryKind::Dir, old_sub, std::nullopt};
    old_root = *st->put(ObjectKind::Tree, object::encode_tree_json(top));
    // The child must be swapped before the root is hashed. A root's id covers the ids of its
    // entries, so `new_root` would otherwise still name the old subtree.
    top.entries["dir"].hash = new_sub;
    new_root = object::tree_id(top);

    local::LocalChangeset rec;
    rec.id = changeset;
    rec.title = "old";
    rec.state = "local";
    // An old id inside free text, to check that rows are rewritten there as well.
    rec.note = hash::to_hex(old_root);
    EXPECT_TRUE(local::save_changeset(*st, rec));
    // The store must be marked as old, or the migration would take it as done; the registration
    // that follows is how it finds the worktree.
    EXPECT_TRUE(local::set_encoding(*st, 1));
    EXPECT_TRUE(local::add_worktree(*st, root));

    auto state = *worktree::read_state(root);
    state.encoding = 1;
    state.base_tree = old_root;
    EXPECT_TRUE(worktree::write_state_file(worktree::state_path(root), state));

    // This blob's text names the old root, so rewriting it changes its own id too. The operation
    // file that names the blob then has to follow, which makes a chain of two replacements.
    record_blob = *st->put(ObjectKind::Blob, "{\"base\":" + quoted_hex(old_root) + "}");
    server_only = some_id("known to the server only");
    server_new = some_id("its new id");
    write(".trov/ops/0000000001.json", "{\"id\":1,\"before\":{\"records\":[" + quoted_hex(record_blob) +
                                           "]},\"tree\":" + quoted_hex(old_root) + ",\"x\":" +
                                           quoted_hex(server_only) + "}");

    server.gets[""] = *json::parse(R"({"name":"trov","version":"0.2.8","api":"v1","encoding":2})");
    // Captures `this`, so the fixture must not be copied or moved once built.
    server.answer = [this](std::string_view, const json::Value& body) {
      return map_answer({{server_only, server_new}}, body);
    };
  }

  client::Result<void> run() { return migrate_store_encoding(ctx, *st, work_test::kServer, "demo", err); }
};

TEST(Migrate, MovesStoreRowsAndWorktree) {
  OldStore f;
  auto r = f.run();
  ASSERT_TRUE(r) << r.error().display();
  // The 2 trees are `old_sub` and `old_root`, and the one worktree is the fixture's own.
  EXPECT_EQ(f.err.str(),
            "trov: moved the local store of demo to object encoding 2 (2 trees, 0 changes, 0 graph states; 1 worktrees)\n");
  // One lookup, for the one id the store lacks, under the encoded project.
  EXPECT_EQ(f.server.requests, (std::vector<std::string>{"", "POST /projects/demo/encoding/map"}));
  ASSERT_EQ(f.server.bodies.size(), 1u);
  EXPECT_EQ(json::to_string(f.server.bodies[0]), "{\"hashes\":[" + quoted_hex(f.server_only) + "]}");

  EXPECT_EQ(*local::stored_encoding(*f.st), 2u);
  EXPECT_FALSE(*local::has_object(*f.st, f.old_root));
  EXPECT_FALSE(*local::has_object(*f.st, f.old_sub));
  EXPECT_TRUE(*local::has_object(*f.st, f.new_root));
  // The old-to-new map stays in the store after the move and includes the id learned from the
  // server beside the two converted here.
  auto map = *local::encoding_map(*f.st);
  EXPECT_EQ(map.at(f.old_root), f.new_root);
  EXPECT_EQ(map.at(f.old_sub), f.new_sub);
  EXPECT_EQ(map.at(f.server_only), f.server_new);
  EXPECT_EQ((*local::get_changeset(*f.st, f.changeset))->note, hash::to_hex(f.new_root));

  auto state = *worktree::read_state(f.root);
  EXPECT_EQ(state.encoding, 2u);
  EXPECT_EQ(state.base_tree, f.new_root);
  std::string op = f.read(".trov/ops/0000000001.json");
  EXPECT_EQ(op.find(hash::to_hex(f.old_root)), std::string::npos) << op;
  EXPECT_NE(op.find(hash::to_hex(f.server_new)), std::string::npos) << op;
  EXPECT_EQ(op.find(hash::to_hex(f.record_blob)), std::string::npos) << op;  // the record was stored anew
  // The record is named first in the file, ahead of `tree` and `x`, so the front id is that of the
  // newly stored record.
  auto ids = reencode::find_hex_ids(op);
  Hash new_record = ids.front();
  EXPECT_EQ(*f.st->get_blob(new_record), "{\"base\":" + quoted_hex(f.new_root) + "}");

  // Done once: a second run does nothing and asks nothing.
  f.server.requests.clear();
  f.err.str("");
  ASSERT_TRUE(f.run());
  EXPECT_TRUE(f.server.requests.empty());
  EXPECT_EQ(f.err.str(), "");
}

TEST(Migrate, RefusesAnOldServerAndNeedsOne) {
  OldStore f;
  f.server.gets[""] = *json::parse(R"({"name":"trov","version":"0.1","api":"v1","encoding":1})");
  auto r = f.run();
  ASSERT_FALSE(r);
  auto u = work_test::user_error_of(r.error());
  EXPECT_EQ(u.message, "http://127.0.0.1:7878 stores objects in encoding 1; this trov writes encoding 2");
  EXPECT_EQ(u.hint, "upgrade the server and run `trov serve migrate-encoding` on it, or use the trov version it runs");
  // The refusal comes before anything is moved: the mark is still 1 and the old root is still
  // there.
  EXPECT_EQ(*local::stored_encoding(*f.st), 1u);
  EXPECT_TRUE(*local::has_object(*f.st, f.old_root));

  f.server.offline = true;
  auto off = f.run();
  ASSERT_FALSE(off);
  // The offline error keeps its kind through the migration, so callers can tell it from a real
  // refusal.
  EXPECT_TRUE(error::is_offline(off.error()));
  EXPECT_EQ(worktree::read_state(f.root)->encoding, 1u);
}

TEST(Migrate, AnObjectThatDoesNotConvertLeavesTheStoreUnmarked) {
  OldStore f;
  Tree broken;
  // The subtree is nowhere in the store, so its new id cannot be worked out, and neither can that
  // of the tree naming it.
  broken.entries["gone"] = TreeEntry{EntryKind::Dir, some_id("a subtree nobody has"), std::nullopt};
  Hash broken_id = *f.st->put(ObjectKind::Tree, object::encode_tree_json(broken));
  auto r = f.run();
  // A single object that cannot be converted is reported on `err` and does not fail the run.
  ASSERT_TRUE(r) << r.error().display();
  std::string err = f.err.str();
  EXPECT_NE(err.find(fmt::format("trov: cannot move object {} to encoding 2: ", hash::short_hex(broken_id))),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("trov: moved the local store of demo to object encoding 2 (2 trees"), std::string::npos) << err;
  // The rest moved; the store is not marked, so the next command tries again.
  EXPECT_EQ(*local::stored_encoding(*f.st), 1u);
  EXPECT_TRUE(*local::has_object(*f.st, f.new_root));
  EXPECT_TRUE(*local::has_object(*f.st, broken_id));
  // The worktree is marked as moved although the store is not, because the two marks are
  // independent.
  EXPECT_EQ(worktree::read_state(f.root)->encoding, 2u);

  f.err.str("");
  ASSERT_TRUE(f.run());
  // The second run finds the trees and the worktree already moved, so its counts are 0; the broken
  // tree is still there and keeps the store at 1.
  EXPECT_NE(f.err.str().find("(0 trees, 0 changes, 0 graph states; 0 worktrees)"), std::string::npos) << f.err.str();
  EXPECT_EQ(*local::stored_encoding(*f.st), 1u);
}

TEST(Migrate, LookupsGoInChunksOf2000) {
  WorkFixture f;
  std::vector<size_t> sizes;
  f.server.answer = [&](std::string_view, const json::Value& body) {
    sizes.push_back(body.find("hashes")->as_array()->size());
    return map_answer({}, body);
  };
  std::vector<Hash> ids;
  // 4001 ids split into 2000 + 2000 + 1, so the last, partly filled chunk is covered too. The
  // empty answers show that unmapped ids are not an error.
  for (int i = 0; i < 4001; ++i) ids.push_back(some_id(std::to_string(i)));
  work_test::FakeClient client(f.server);
  ASSERT_TRUE(fetch_encoding_map(client, "org/my project", ids));
  EXPECT_EQ(sizes, (std::vector<size_t>{2000, 2000, 1}));
  // The slash in the project name stays a path separator, while the space becomes `%20`.
  EXPECT_EQ(f.server.requests[0], "POST /projects/org/my%20project/encoding/map");
}

TEST(Migrate, OpLogFilesAreJsonFilesOfOpsAndRedo) {
  WorkFixture f;
  // Written out of order to show that the result is sorted. The `.json` ending is matched by exact
  // case and at the very end, so `x.JSON` and `y.json.bak` are left out.
  for (auto name : {"ops/2.json", "ops/1.json", "ops/redo/3.json", "ops/x.JSON", "ops/y.json.bak", "ops/redo/z.txt"})
    f.write(std::string(".trov/") + name, "{}");
  auto files = list_op_files(f.root);
  ASSERT_TRUE(files);
  auto ops = f.root / ".trov" / "ops";
  EXPECT_EQ(*files, (std::vector<std::filesystem::path>{ops / "1.json", ops / "2.json", ops / "redo" / "3.json"}));
}

TEST(Migrate, GoneOrCurrentWorktreesAreSkipped) {
  OldStore f;
  auto gone = f.tmp.path() / "gone";
  ASSERT_TRUE(local::add_worktree(*f.st, gone));
  // A registered worktree whose directory does not exist is passed over without an error.
  auto report = upgrade_registered_worktrees(*f.st, {}, {gone}, {});
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->worktrees.empty());
  auto upgraded = upgrade_registered_worktrees(*f.st, {}, {f.root}, {});
  ASSERT_TRUE(upgraded) << upgraded.error().display();
  EXPECT_EQ(upgraded->worktrees, std::vector<std::filesystem::path>{f.root});
  // The state file now says 2, so the same call finds nothing to do.
  auto again = upgrade_registered_worktrees(*f.st, {}, {f.root}, {});
  EXPECT_TRUE(again->worktrees.empty());
}

}  // namespace
}  // namespace trov::migrate

namespace trov::migrate {
namespace {

TEST(Migrate, OpeningAnOldWorktreeThroughTheHooksMovesIt) {
  OldStore f;
  // Gives up the fixture's open store before the hooks run; `store()` opens it afresh afterwards
  // to look at the result.
  f.st.reset();
  auto r = worktree::upgrade_worktree_encoding(f.ctx, f.root, encoding_hooks());
  ASSERT_TRUE(r) << r.error().display();
  auto st = f.store();
  // Entering through the worktree moves the store behind it as well, not just the worktree's own
  // state.
  EXPECT_EQ(*local::stored_encoding(st), 2u);
  EXPECT_EQ(worktree::read_state(f.root)->base_tree, f.new_root);
}

}  // namespace
}  // namespace trov::migrate
