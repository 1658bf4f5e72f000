/*
 * Exercises graphs stored as a base id plus the changes to apply on top of it. Resolving such a
 * delta follows bases down to a full, cached or empty graph, applies the changes in turn and
 * compares the resulting id with the requested one. The helpers build a growing history and a
 * store that records its reads, so a test can check both the rebuilt graph and which objects were
 * fetched. The changes must be in the store before a delta that names them is resolved.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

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

const std::string MAGIC = "trov-graph-delta 1\n";

// A store that counts reads and may answer cached_graph for one id.
class CountingStore : public MemoryStore {
 public:
  CoreResult<std::optional<Bytes>> get_raw(const Hash& h) const override {
    reads.push_back(h);
    return MemoryStore::get_raw(h);
  }
  // An empty answer means the graph is not in memory and has to be read; one id at most is served
  // from here.
  std::optional<Graph> cached_graph(const Hash& h) const override {
    if (cached && h == cached->first) return cached->second;
    return std::nullopt;
  }
  // Mutable because the overridden read is const but still has to record the id.
  mutable std::vector<Hash> reads;
  std::optional<std::pair<Hash, Graph>> cached;
};

// A history of one file: change i appends a line after change i-1.
struct History {
  std::vector<Hash> ids;
  std::vector<Graph> graphs;  // graphs[i]: after changes 0..i

  // Stores the changes but not the graphs, so each test decides which graphs are full, deltas or
  // absent.
  History(const Store& store, size_t n) {
    Graph g;
    for (size_t i = 0; i < n; ++i) {
      // Every line is `l`, five digits and a newline, 7 bytes. Offset 7 is thus the end of the
      // previous change, where the new line attaches.
      Change c = i == 0 ? encoding::genesis_change("l00000\n")
                        : testing_graph::insert_change({ids.back()}, {{ids.back(), 7}}, {},
                                                       fmt::format("l{:05}\n", i));
      Hash cid = *graph::store_change(store, c);
      EXPECT_TRUE(graph::apply_change(g, cid, c));
      ids.push_back(cid);
      // Keeps a copy, since `g` goes on growing with the next change.
      graphs.push_back(g);
    }
  }
};

Bytes delta_bytes(const Hash& base, uint8_t depth, std::vector<Hash> changes) {
  return encoding::encode_graph_delta(GraphDelta{base, depth, std::move(changes)});
}

TEST(GraphDelta, ParseLengths) {
  struct Case {
    std::string bytes;
    int outcome;  // -1 truncated, -2 not a delta, else the number of changes
  } cases[] = {
      {MAGIC, -1},
      {std::string(18, 'x'), -2},
      {MAGIC.substr(0, 18), -2},
      {MAGIC + std::string(33, '\x07'), 0},
      {MAGIC + std::string(34, '\x07'), -1},
      {MAGIC + std::string(64, '\x07'), -1},
      {MAGIC + std::string(65, '\x07'), 1},
  };
  // The magic has 19 bytes, the base id 32 and the depth 1, so 33 bytes after the magic is a delta
  // without changes. Each change adds 32: 65 gives one, while 34 and 64 end inside an id.
  for (const auto& c : cases) {
    auto r = encoding::parse_graph_delta(c.bytes);
    if (c.outcome == -1) {
      ASSERT_FALSE(r) << c.bytes.size();
      EXPECT_EQ(r.error().display(), "truncated graph delta");
      continue;
    }
    ASSERT_TRUE(r) << c.bytes.size();
    if (c.outcome == -2) {
      // Foreign bytes are a successful result holding nothing, which lets a caller tell them from
      // a damaged delta.
      EXPECT_FALSE(r->has_value()) << c.bytes.size();
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->changes.size(), static_cast<size_t>(c.outcome));
    EXPECT_EQ((*r)->depth, 7);
  }
  EXPECT_FALSE(encoding::is_graph_delta(MAGIC.substr(0, 18)));
  GraphDelta d{id(1), 3, {id(2), id(3)}};
  Bytes b = encoding::encode_graph_delta(d);
  EXPECT_EQ(b.size(), 52u + 64u);
  EXPECT_EQ(**encoding::parse_graph_delta(b), d);
}

TEST(GraphDelta, EmptyDeltaOverTheEmptyGraph) {
  CountingStore store;
  // Both ids of the empty graph work as a base and as the requested id, in all four pairings.
  for (const Hash& empty : {graph::empty_graph_id(), graph::empty_graph_json_id()}) {
    for (const Hash& requested : {graph::empty_graph_id(), graph::empty_graph_json_id()}) {
      auto r = graph::resolve_graph_object(graph::GraphSource(store), requested, delta_bytes(empty, 1, {}));
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->graph, Graph{});
      // The count is the length of the binary encoding, even when the JSON id was requested.
      EXPECT_EQ(r->byte_count, 19u);
    }
    auto bad = graph::resolve_graph_object(graph::GraphSource(store), id(6), delta_bytes(empty, 1, {}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "graph 060606060606 does not rebuild to its hash");
  }
  // The empty graph is recognised by its id; nobody stored it here, so a read would have failed.
  EXPECT_TRUE(store.reads.empty());
}

TEST(GraphDelta, ChainLimit) {
  // The limit lies between these two: 33 deltas above a full graph resolve, 34 do not.
  for (size_t deltas : {33u, 34u}) {
    MemoryStore store;
    History h(store, deltas + 1);
    // A full first graph, then one delta per further change, depth bytes 0 and 200 alike.
    Hash base = *graph::put_graph(store, h.graphs[0]);
    for (size_t i = 1; i <= deltas; ++i) {
      Hash gid = graph::graph_id(h.graphs[i]);
      // The id is passed in because it is the hash of the rebuilt graph, not of the delta bytes.
      // The stored depth swings between 0 and 200, so the limit must come from the links actually
      // followed.
      ASSERT_TRUE(store.put_with_id(ObjectKind::Graph, gid, delta_bytes(base, i % 2 ? 0 : 200, {h.ids[i]})));
      base = gid;
    }
    auto r = store.get_graph(base);
    if (deltas == 33) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, h.graphs.back());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "graph " + hash::short_hex(base) + " is a delta chain without end");
      // Listing the chain without rebuilding it has to stop at the same limit with the same text.
      auto ids = graph::delta_chain_ids(store, base);
      ASSERT_FALSE(ids);
      EXPECT_EQ(ids.error().display(), r.error().display());
    }
  }
}

TEST(GraphDelta, ResolutionFailuresAndMemo) {
  CountingStore store;
  History h(store, 3);
  Hash g1 = *graph::put_graph(store, h.graphs[1]);
  // Computed but not stored, so the deltas below are handed over as bytes.
  Hash g2 = graph::graph_id(h.graphs[2]);

  // Missing base: names the base.
  auto missing = graph::resolve_graph_object(graph::GraphSource(store), g2, delta_bytes(id(4), 1, {h.ids[2]}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Missing);
  EXPECT_EQ(missing.error().hash(), id(4));

  // A change whose dependency is not in the base.
  auto deps = graph::resolve_graph_object(graph::GraphSource(store), g2,
                                          delta_bytes(graph::empty_graph_id(), 1, {h.ids[2]}));
  // The last change depends on the one before it, which the empty base lacks.
  ASSERT_FALSE(deps);
  EXPECT_EQ(deps.error().kind(), CoreError::Kind::MissingDeps);

  // A base held in memory is not read.
  store.cached = {{g1, h.graphs[1]}};
  // Drops the reads made so far, so that the search below sees this resolution alone.
  store.reads.clear();
  Bytes d = delta_bytes(g1, 1, {h.ids[2]});
  auto r = graph::resolve_graph_object(graph::GraphSource(store), g2, d);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->graph, h.graphs[2]);
  EXPECT_EQ(r->byte_count, encoding::encode_graph(h.graphs[2]).size());
  // The base is stored in full too, so only the cached copy explains its absence from the reads.
  EXPECT_TRUE(std::find(store.reads.begin(), store.reads.end(), g1) == store.reads.end());

  // A delta stored under the JSON id of the graph it rebuilds.
  Hash json_id = graph::json_graph_id(h.graphs[2]);
  auto j = graph::resolve_graph_object(graph::GraphSource(store), json_id, d);
  ASSERT_TRUE(j) << j.error().display();
  EXPECT_EQ(j->byte_count, encoding::encode_graph(h.graphs[2]).size());

  // A full graph is returned with its stored length and no id check.
  Bytes bin = encoding::encode_graph(h.graphs[1]);
  // The id 9 does not belong to these bytes, yet the call succeeds; the id comparison applies to
  // rebuilt deltas.
  auto f = graph::resolve_graph_object(graph::GraphSource(store), id(9), bin);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->byte_count, bin.size());
}

}  // namespace
}  // namespace trov
