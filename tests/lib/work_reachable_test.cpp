#include <gtest/gtest.h>

#include "core/change_encoding.h"
#include "core/graph_delta.h"
#include "core/graph_encoding.h"
#include "core/tree.h"
#include "lib/work/reachable.h"
#include "tests/lib/local_fixture.h"

namespace trov::local {
namespace {

using testing_local::TempDir;

Hash id_of(std::string_view text) { return object::hash_object(ObjectKind::Blob, text); }

// A store with: a blob, its genesis change, a full graph of that change, a
// delta on the full graph adding one more change, and a tree of one file
// (with the delta as its graph) in a subdirectory.
struct Fixture {
  TempDir dir;
  LocalStore store = testing_local::open_fresh(dir.path() / "s");
  Hash blob, genesis, second, full_graph, delta, subtree, root;

  Fixture() {
    blob = *store.put(ObjectKind::Blob, "hello\n");
    Bytes gen = encoding::genesis_object(blob);
    genesis = object::hash_object(ObjectKind::Change, gen);
    EXPECT_TRUE(insert_object(store, ObjectKind::Change, genesis, gen));
    second = id_of("second change");  // named, never stored

    Graph g;
    g.changes[genesis] = {};
    full_graph = *store.put(ObjectKind::Graph, encoding::encode_graph(g));
    delta = id_of("delta graph");
    EXPECT_TRUE(insert_object(store, ObjectKind::Graph, delta,
                              encoding::encode_graph_delta(GraphDelta{full_graph, 1, {second}})));

    Tree sub;
    sub.entries["a.txt"] = TreeEntry{EntryKind::File, blob, delta};
    subtree = *store.put(ObjectKind::Tree, object::encode_tree(sub));
    Tree top;
    top.entries["dir"] = TreeEntry{EntryKind::Dir, subtree, std::nullopt};
    top.entries["other"] = TreeEntry{EntryKind::Exec, id_of("absent blob"), std::nullopt};
    root = *store.put(ObjectKind::Tree, object::encode_tree(top));
  }
};

std::set<Hash> sorted(const Reachable& r) { return {r.ids.begin(), r.ids.end()}; }

TEST(Reachable, MissingRootIsKept) {
  Fixture f;
  auto r = new_reachable(f.store);
  Hash absent = id_of("no such tree");
  ASSERT_TRUE(collect_reachable(r, absent, true));
  EXPECT_EQ(sorted(r), std::set<Hash>{absent});
}

TEST(Reachable, TreesWithoutThenWithGraphs) {
  Fixture f;
  auto r = new_reachable(f.store);
  ASSERT_TRUE(collect_reachable(r, f.root, false));
  EXPECT_EQ(sorted(r), (std::set<Hash>{f.root, f.subtree, f.blob, id_of("absent blob")}));
  EXPECT_FALSE(r.trees.at(f.root));

  // Asked again with graphs: the trees are walked again and the graph chain
  // (delta, its change, its base, the base's genesis change) joins.
  ASSERT_TRUE(collect_reachable(r, f.root, true));
  EXPECT_EQ(sorted(r), (std::set<Hash>{f.root, f.subtree, f.blob, id_of("absent blob"), f.delta, f.second,
                                       f.full_graph, f.genesis}));
  EXPECT_TRUE(r.trees.at(f.subtree));
}

TEST(Reachable, DeltaOnTheEmptyGraphStopsThere) {
  Fixture f;
  Hash d = id_of("delta on empty");
  ASSERT_TRUE(insert_object(f.store, ObjectKind::Graph, d,
                            encoding::encode_graph_delta(GraphDelta{graph::empty_graph_id(), 1, {f.genesis}})));
  auto r = new_reachable(f.store);
  ASSERT_TRUE(reach_graph(r, d));
  EXPECT_EQ(sorted(r), (std::set<Hash>{d, f.genesis, f.blob}));
}

TEST(Reachable, DeltaChainThatLoopsEnds) {
  Fixture f;
  Hash a = id_of("delta a"), b = id_of("delta b");
  ASSERT_TRUE(insert_object(f.store, ObjectKind::Graph, a, encoding::encode_graph_delta(GraphDelta{b, 1, {}})));
  ASSERT_TRUE(insert_object(f.store, ObjectKind::Graph, b, encoding::encode_graph_delta(GraphDelta{a, 1, {}})));
  auto r = new_reachable(f.store);
  ASSERT_TRUE(reach_graph(r, a));
  EXPECT_EQ(sorted(r), (std::set<Hash>{a, b}));
}

TEST(Reachable, FileChangesSidesAndOps) {
  Fixture f;
  FileChange c;
  c.path = "a.txt";
  c.old = FileRef{id_of("old blob"), false, false, f.full_graph};
  c.new_ = FileRef{f.blob, false, false, f.full_graph};
  c.ops = {f.second};
  auto r = new_reachable(f.store);
  ASSERT_TRUE(reach_file_changes(r, {c}));
  EXPECT_EQ(sorted(r), (std::set<Hash>{id_of("old blob"), f.blob, f.full_graph, f.genesis, f.second}));

  // A plain file reference leaves the graph alone unless graphs are followed.
  auto r2 = new_reachable(f.store);
  ASSERT_TRUE(reach_file_ref(r2, *c.new_, false));
  EXPECT_EQ(sorted(r2), std::set<Hash>{f.blob});
}

TEST(Reachable, UndecodableGraphIsKeptWithoutError) {
  Fixture f;
  Hash bad = id_of("bad graph");
  ASSERT_TRUE(insert_object(f.store, ObjectKind::Graph, bad, "not a graph at all"));
  auto r = new_reachable(f.store);
  ASSERT_TRUE(reach_graph(r, bad));
  EXPECT_EQ(sorted(r), std::set<Hash>{bad});
}

TEST(Reachable, FailingReadFailsTheWalk) {
  Fixture f;
  // A "tree" entry that names a blob: reading it as a tree fails.
  Tree top;
  top.entries["dir"] = TreeEntry{EntryKind::Dir, f.blob, std::nullopt};
  Hash root = *f.store.put(ObjectKind::Tree, object::encode_tree(top));
  auto r = new_reachable(f.store);
  EXPECT_FALSE(collect_reachable(r, root, false));
}

}  // namespace
}  // namespace trov::local
