/*
 * Covers how changes and graphs are written to a store and read back. A change that inserts a
 * whole file becomes a small object that refers to the file's blob, and a graph becomes either a
 * delta on a base graph or its full encoding. The tests take the base with delta_base, apply a
 * change, and pass both to store_graph; get_raw then shows the form that was chosen, while
 * get_graph must give back the same graph from either form.
 */
#include <gtest/gtest.h>

#include "core/change_encoding.h"
#include "core/graph_delta.h"
#include "core/graph_encoding.h"
#include "core/graph_json.h"
#include "core/graph_store.h"
#include "core/object.h"
#include "core/store.h"
#include "tests/core/graph_fixture.h"

namespace trov {
namespace {

using testing_graph::id;
using testing_graph::insert_change;

// Gives nothing both when the object is absent and when it is a full graph, because
// parse_graph_delta yields an empty value for bytes that are not a delta.
std::optional<GraphDelta> stored_delta(const Store& s, const Hash& h) {
  auto raw = *s.get_raw(h);
  if (!raw) return std::nullopt;
  return *encoding::parse_graph_delta(*raw);
}

TEST(GraphStore, GenesisChangesBecomeGenesisObjects) {
  MemoryStore store;
  Change c = encoding::genesis_change("hello\n");
  Hash cid = *graph::store_change(store, c);
  // The id is that of the complete change, not a hash of the short object stored under it.
  EXPECT_EQ(cid, encoding::change_id(c));
  Bytes raw = **store.get_raw(cid);
  // The object holds the blob's hash in place of the text, so its size does not grow with the
  // file; "abc" below gives 47 bytes as well.
  EXPECT_EQ(raw.size(), 47u);
  EXPECT_EQ(encoding::parse_genesis(raw), hash::blob_id("hello\n"));
  // Reading rebuilds the full change from the blob, which store_change must therefore have stored
  // too.
  EXPECT_EQ(**store.get_change(cid), c);
  EXPECT_EQ(**graph::get_change_object(store, cid), encoding::encode_change(c));

  // Not genesis: stored in binary form under its hash.
  for (Change other : {encoding::genesis_change(""), insert_change({id(1)}, {ROOT}, {}, "x")}) {
    // An empty text and a change with a dependency both fall outside the genesis form, so their
    // raw bytes are the plain encoding.
    Hash oid = *graph::store_change(store, other);
    EXPECT_EQ(**store.get_raw(oid), encoding::encode_change(other));
  }

  // A genesis object whose blob is gone names the blob.
  Hash lost = id(8);
  ASSERT_TRUE(store.put_with_id(ObjectKind::Change, id(9), encoding::genesis_object(lost)));
  auto r = store.get_change(id(9));
  ASSERT_FALSE(r);
  // The error carries the id of the lost blob, not id(9) under which the change was asked for.
  EXPECT_EQ(r.error().hash(), lost);
  EXPECT_EQ(r.error().display(), "missing graph object 080808080808");
  EXPECT_EQ(store.get_change(id(7)).error().display(), "missing graph object 070707070707");
}

// Stores a file's graph after each of n appended changes; gives the ids.
std::vector<Hash> store_history(const Store& store, size_t n, std::vector<Graph>* graphs = nullptr) {
  std::vector<Hash> out;
  Graph g;
  std::optional<FileRef> file;
  Hash prev;
  for (size_t i = 0; i < n; ++i) {
    // Each text is two bytes long, so position 2 of the previous change is its end and the file
    // grows by one line per step.
    Change c = i == 0 ? encoding::genesis_change("a\n") : insert_change({prev}, {{prev, 2}}, {}, "b\n");
    // The base must be taken before apply_change alters g; taken later, it would already contain
    // the new change and leave no difference to store.
    GraphBase base = graph::delta_base(file, g);
    prev = *graph::store_change(store, c);
    EXPECT_TRUE(graph::apply_change(g, prev, c));
    Hash gid = *graph::store_graph(store, base, g);
    // The id depends on the graph alone, whether a delta or the full form was stored.
    EXPECT_EQ(gid, graph::graph_id(g));
    file = FileRef{hash::blob_id("x"), false, false, gid};
    out.push_back(gid);
    if (graphs) graphs->push_back(g);
  }
  return out;
}

// The first graph is a delta of depth 1 on the empty graph and index 31 reaches depth 32. Index 32
// is then stored in full, and the count restarts: index 33 has depth 1 and index 34 depth 2.
TEST(GraphStore, DeltaDepthsRestartAfterTheLimit) {
  MemoryStore store;
  std::vector<Graph> graphs;
  auto ids = store_history(store, 35, &graphs);
  for (size_t i = 0; i < ids.size(); ++i) {
    auto d = stored_delta(store, ids[i]);
    if (i == 32) {
      EXPECT_FALSE(d) << "full after a depth-32 base";
    } else {
      ASSERT_TRUE(d) << i;
      EXPECT_EQ(d->depth, i < 32 ? i + 1 : i - 32) << i;
      EXPECT_EQ(d->changes.size(), 1u);
    }
    // Reading must follow the chain of bases and give the same graph at every depth.
    auto g = store.get_graph(ids[i]);
    ASSERT_TRUE(g) << g.error().display();
    EXPECT_EQ(*g, graphs[i]);
  }
  EXPECT_EQ(stored_delta(store, ids[0])->base, graph::empty_graph_id());
}

TEST(GraphStore, FullFormWhenUnchangedOrShrunk) {
  MemoryStore store;
  std::vector<Graph> graphs;
  auto ids = store_history(store, 2, &graphs);
  FileRef file{hash::blob_id("x"), false, false, ids[1]};
  GraphBase base = graph::delta_base(file, graphs[1]);
  EXPECT_EQ(base.id, ids[1]);
  EXPECT_EQ(base.changes.size(), 2u);

  // Equal to its base: put in full, no empty delta.
  MemoryStore other;
  // A new store is used because the first one already holds this id as a delta.
  EXPECT_EQ(*graph::store_graph(other, base, graphs[1]), ids[1]);
  EXPECT_EQ(**other.get_raw(ids[1]), encoding::encode_graph(graphs[1]));

  // A change taken away: full.
  Graph shrunk = graphs[1];
  Hash second;
  // The change to remove is the one that the second graph has and the first lacks.
  for (const auto& [k, v] : graphs[1].changes)
    if (!graphs[0].changes.contains(k)) second = k;
  ASSERT_TRUE(graph::unapply_change(shrunk, second));
  MemoryStore fresh;
  // A delta lists changes to add to its base, so a graph that lost one cannot be written as a
  // delta.
  Hash sid = *graph::store_graph(fresh, base, shrunk);
  EXPECT_EQ(**fresh.get_raw(sid), encoding::encode_graph(shrunk));

  // A missing or unparsable base: full.
  for (Bytes junk : {Bytes(), Bytes("trov-graph-delta 1\nshort")}) {
    MemoryStore s;
    // The empty string stands for a base that is not stored at all; the other one starts like a
    // delta but breaks off.
    if (!junk.empty()) ASSERT_TRUE(s.put_with_id(ObjectKind::Graph, ids[0], junk));
    // With a readable base this step would give a delta of depth 2, as in store_history, so the
    // full form comes from the bad base alone.
    Hash gid = *graph::store_graph(s, graph::delta_base(FileRef{{}, false, false, ids[0]}, graphs[0]), graphs[1]);
    EXPECT_EQ(**s.get_raw(gid), encoding::encode_graph(graphs[1]));
  }
}

TEST(GraphStore, DeltaListsChangesAfterTheirDependencies) {
  MemoryStore store;
  Graph g;
  // b depends on a; the ids decide nothing.
  Change a = encoding::genesis_change("a\n");
  Hash aid = *graph::store_change(store, a);
  Change b = insert_change({aid}, {{aid, 2}}, {}, "b\n");
  Hash bid = *graph::store_change(store, b);
  Change c = insert_change({}, {ROOT}, {}, "c\n");
  c.deps = {};
  Hash cid = *graph::store_change(store, c);
  for (auto [i, ch] : {std::pair{aid, &a}, {bid, &b}, {cid, &c}}) ASSERT_TRUE(graph::apply_change(g, i, *ch));
  Hash gid = *graph::store_graph(store, graph::delta_base(std::nullopt, Graph{}), g);
  auto d = stored_delta(store, gid);
  ASSERT_TRUE(d);
  // Gives the index of an id in the list, or the list's length if it is not there.
  auto pos = [&](const Hash& h) { return std::find(d->changes.begin(), d->changes.end(), h) - d->changes.begin(); };
  EXPECT_EQ(d->changes.size(), 3u);
  EXPECT_LT(pos(aid), pos(bid));
  // a and c have no dependencies and are both free to come first, so the lower id wins. The check
  // runs only when the hashes happen to fall in this order.
  if (aid < cid && bid > cid) EXPECT_LT(pos(aid), pos(cid));

  // Independent changes come in ascending id order.
  Graph h;
  Change x = insert_change({}, {ROOT}, {}, "x");
  Change y = insert_change({}, {ROOT}, {}, "y");
  Hash xid = *graph::store_change(store, x), yid = *graph::store_change(store, y);
  ASSERT_TRUE(graph::apply_change(h, xid, x));
  ASSERT_TRUE(graph::apply_change(h, yid, y));
  auto dd = stored_delta(store, *graph::store_graph(store, GraphBase{graph::empty_graph_id(), {}}, h));
  EXPECT_EQ(dd->changes, (std::vector<Hash>{std::min(xid, yid), std::max(xid, yid)}));
  EXPECT_EQ(*store.get_graph(graph::graph_id(g)), g);
}

TEST(GraphStore, ChainIdsAndExpansion) {
  MemoryStore store;
  std::vector<Graph> graphs;
  auto ids = store_history(store, 2, &graphs);
  auto first_change = graphs[0].changes.begin()->first;
  Hash second_change;
  for (const auto& [k, v] : graphs[1].changes)
    if (k != first_change) second_change = k;
  EXPECT_EQ(*graph::delta_chain_ids(store, ids[0]), std::vector<Hash>{first_change});
  // The chain runs from the newest graph back: its own change, then the id of its base, then that
  // base's change. The empty graph at the end is not listed.
  EXPECT_EQ(*graph::delta_chain_ids(store, ids[1]), (std::vector<Hash>{second_change, ids[0], first_change}));
  MemoryStore s2;
  Hash f = *graph::put_graph(s2, graphs[0]);
  // A graph stored in full has no chain to follow.
  EXPECT_TRUE(graph::delta_chain_ids(s2, f)->empty());

  EXPECT_EQ(**graph::get_graph_object(store, ids[1]), encoding::encode_graph(graphs[1]));
  // An absent graph is a success without a value here, unlike the named error that graph_for_file
  // gives.
  EXPECT_FALSE(*graph::get_graph_object(store, id(5)));
  // Stored under the JSON id, the delta expands to the JSON form.
  Hash json_id = graph::json_graph_id(graphs[1]);
  Bytes delta = **store.get_raw(ids[1]);
  // The same delta bytes serve both ids; the id asked for decides whether they expand to the
  // binary or the JSON form.
  ASSERT_TRUE(store.put_with_id(ObjectKind::Graph, json_id, delta));
  EXPECT_EQ(**graph::get_graph_object(store, json_id), graph::encode_graph_json(graphs[1]));
}

TEST(GraphStore, GraphForFile) {
  MemoryStore store;
  EXPECT_EQ(*graph::graph_for_file(store, std::nullopt), Graph{});
  Hash empty_blob = *store.put_blob("");
  // Empty content gives a graph with no vertices, the same as no file at all.
  EXPECT_EQ(*graph::graph_for_file(store, FileRef{empty_blob, false, false, std::nullopt}), Graph{});
  Hash blob = *store.put_blob("abc");
  Graph g = *graph::graph_for_file(store, FileRef{blob, false, false, std::nullopt});
  Hash cid = encoding::change_id(encoding::genesis_change("abc"));
  EXPECT_EQ(g.vertices, (std::set<Vertex>{{cid, 0, 3}}));
  // Building the graph of a file that has none also stores its genesis change.
  EXPECT_EQ((**store.get_raw(cid)).size(), 47u);
  auto missing = graph::graph_for_file(store, FileRef{id(3), false, false, std::nullopt});
  EXPECT_EQ(missing.error().display(), "missing graph object 030303030303");
  // The blob exists, but a graph id that cannot be found is still an error; the graph is not
  // rebuilt from the content.
  auto missing_graph = graph::graph_for_file(store, FileRef{blob, false, false, id(4)});
  EXPECT_EQ(missing_graph.error().display(), "missing graph object 040404040404");
}

TEST(GraphStore, BinaryFiles) {
  std::string with_zero(8000, 'a');
  // Only the first 8000 bytes are searched for a NUL: index 7999 is the last one that counts, and
  // index 8000 lies just past it.
  with_zero[7999] = '\0';
  std::string late_zero(8001, 'a');
  late_zero[8000] = '\0';
  EXPECT_TRUE(graph::is_binary_file(std::nullopt, with_zero));
  EXPECT_FALSE(graph::is_binary_file(std::nullopt, late_zero));  // NUL is valid UTF-8
  // The byte c3 opens a two-byte UTF-8 sequence that never ends, so the text is not valid UTF-8.
  EXPECT_TRUE(graph::is_binary_file(std::nullopt, "caf\xc3"));
  EXPECT_FALSE(graph::is_binary_file(std::nullopt, ""));
  // The flag set in the FileRef decides on its own, even for plain text.
  EXPECT_TRUE(graph::is_binary_file(FileRef{{}, false, true, std::nullopt}, "text"));
}

}  // namespace
}  // namespace trov
