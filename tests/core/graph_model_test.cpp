/*
 * Builds small graphs in memory from hand-written changes and compares their exact contents after
 * changes are applied, taken back or given new ids. A change is applied under an id the test
 * picks, and later changes attach to byte positions in earlier ones, which they must list as
 * dependencies. Refused calls are checked by error kind and, where a copy was taken beforehand, by
 * comparing the whole graph with it. The last test covers how the binary forms of changes and
 * graphs are recognised by their first bytes.
 */
#include <gtest/gtest.h>

#include "core/graph.h"
#include "tests/core/graph_fixture.h"

namespace trov {
namespace {

using testing_graph::id;
using testing_graph::insert_change;

// The five bytes of "hello" become one vertex 0 to 5, and the edge from ROOT to its start carries
// the id of the change that made it.
TEST(GraphApply, GenesisGivesOneVertexAndRootEdge) {
  Graph g;
  Change c = insert_change({}, {ROOT}, {}, "hello");
  ASSERT_TRUE(graph::apply_change(g, id(1), c));
  EXPECT_EQ(g.vertices, (std::set<Vertex>{{id(1), 0, 5}}));
  EXPECT_EQ(g.edges, (std::set<Edge>{{ROOT, {id(1), 0}, id(1)}}));
  EXPECT_EQ(g.changes, (std::map<Hash, std::vector<Hash>>{{id(1), {}}}));

  // A second application under the same id changes nothing, whatever the change.
  Graph before = g;
  // This change depends on id(9), which the graph lacks, so success shows that an id already
  // applied is accepted before dependencies are looked at.
  ASSERT_TRUE(graph::apply_change(g, id(1), insert_change({id(9)}, {{id(9), 1}}, {}, "zz")));
  EXPECT_EQ(g, before);
}

TEST(GraphApply, MissingDepsAreListedInOrderAndNothingChanges) {
  Graph g;
  ASSERT_TRUE(graph::apply_change(g, id(1), insert_change({}, {ROOT}, {}, "a")));
  Graph before = g;
  // Of the four dependencies, id(1) is applied and the zero hash needs nothing. That leaves 3 and
  // 2, reported in the order the change lists them, not sorted.
  auto r = graph::apply_change(g, id(5), insert_change({id(3), id(1), ZERO_HASH, id(2)}, {ROOT}, {}, "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::MissingDeps);
  EXPECT_EQ(r.error().deps(), (std::vector<Hash>{id(3), id(2)}));
  EXPECT_EQ(g, before);
}

TEST(GraphApply, ZeroDepIsKeptAndNeedsNothing) {
  Graph g;
  ASSERT_TRUE(graph::apply_change(g, id(1), insert_change({ZERO_HASH}, {ROOT}, {}, "a")));
  EXPECT_EQ(g.changes.at(id(1)), std::vector<Hash>{ZERO_HASH});
}

TEST(GraphApply, CorruptChanges) {
  Graph base;
  ASSERT_TRUE(graph::apply_change(base, id(1), insert_change({}, {ROOT}, {}, "0123456789")));
  // Changes 1 and 2 are both in the graph, so the cases below that touch id(2) fail because the
  // dependency is undeclared, not because the change is absent.
  ASSERT_TRUE(graph::apply_change(base, id(2), insert_change({}, {ROOT}, {}, "zz")));

  auto ins = [](uint64_t s, uint64_t e, std::vector<Pos> up, std::vector<Pos> down = {}) {
    return Op{Insert{std::move(up), std::move(down), s, e}};
  };
  // Each case is applied as id(7) with the six bytes "abcdef", so 0..6 is the longest valid range
  // and 0..7 runs past it. A change may attach to its own earlier insert without listing itself as
  // a dependency.
  struct Case {
    const char* name;
    std::vector<Hash> deps;
    std::vector<Op> ops;
    const char* message;  // nullptr: applies
  } cases[] = {
      {"empty range", {}, {ins(5, 5, {ROOT})}, "graph change 070707070707 inserts an invalid range 5..5"},
      {"past content", {}, {ins(0, 7, {ROOT})}, "graph change 070707070707 inserts an invalid range 0..7"},
      {"whole content", {}, {ins(0, 6, {ROOT})}, nullptr},
      {"own earlier insert", {}, {ins(0, 3, {ROOT}), ins(3, 6, {{id(7), 3}})}, nullptr},
      {"down not a dep", {id(1)}, {ins(0, 6, {ROOT}, {{id(2), 0}})},
       "graph change 070707070707 refers to 020202020202 without depending on it"},
      {"delete uncovered edge", {id(1)},
       {Op{Delete{id(1), 0, 2, {Edge{ROOT, {id(1), 0}, id(2)}}}}},
       "graph change 070707070707 deletes from a change it does not depend on"},
      {"delete uncovered change", {}, {Op{Delete{id(1), 0, 2, {}}}},
       "graph change 070707070707 deletes from a change it does not depend on"},
      {"connect uncovered", {id(1)}, {Op{Connect{{id(1), 3}, {id(2), 0}}}},
       "graph change 070707070707 connects positions it does not depend on"},
  };
  for (const auto& c : cases) {
    // Every case needs a fresh copy: once id(7) had been applied, later cases under the same id
    // would succeed without being examined.
    Graph g = base;
    Change ch{c.deps, c.ops, "abcdef"};
    auto r = graph::apply_change(g, id(7), ch);
    if (!c.message) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Corrupt) << c.name;
    EXPECT_EQ(r.error().display(), c.message) << c.name;
    EXPECT_FALSE(g.changes.contains(id(7))) << c.name;
  }
}

TEST(GraphApply, OrderOfIndependentChangesDoesNotMatter) {
  Change a = insert_change({}, {ROOT}, {}, "base\n");
  Change b = insert_change({id(1)}, {{id(1), 5}}, {}, "b\n");
  Change c = insert_change({id(1)}, {{id(1), 5}}, {}, "c\n");
  // Both b and c attach at position 5, the end of "base\n", and c also deletes bytes 0 to 2.
  // Neither depends on the other, so either may come first after change 1.
  c.ops.push_back(Delete{id(1), 0, 2, {}});
  Graph g1, g2;
  for (auto [i, ch] : {std::pair{1, &a}, {2, &b}, {3, &c}}) ASSERT_TRUE(graph::apply_change(g1, id(i), *ch));
  for (auto [i, ch] : {std::pair{1, &a}, {3, &c}, {2, &b}}) ASSERT_TRUE(graph::apply_change(g2, id(i), *ch));
  EXPECT_EQ(g1, g2);
}

TEST(GraphUnapply, RefusesDependedOnAndRemovesOwnEntries) {
  Graph g;
  ASSERT_TRUE(graph::apply_change(g, id(1), insert_change({}, {ROOT}, {}, "0123456789")));
  Change del{{id(1)}, {Delete{id(1), 2, 4, {Edge{ROOT, {id(1), 0}, id(1)}}}}, ""};
  ASSERT_TRUE(graph::apply_change(g, id(3), del));
  ASSERT_TRUE(graph::apply_change(g, id(2), insert_change({id(1)}, {{id(1), 10}}, {}, "x")));
  ASSERT_TRUE(graph::apply_change(g, id(4), insert_change({id(1)}, {{id(1), 10}}, {}, "y")));

  Graph before = g;
  // Changes 2, 3 and 4 all depend on 1. The error names 2 although 3 was applied first.
  auto r = graph::unapply_change(g, id(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Conflict);
  EXPECT_EQ(r.error().display(), "cannot unapply 010101010101: 020202020202 depends on it");
  EXPECT_EQ(g, before);

  // Nothing depends on 2, 3 or 4, so they can be removed in an order other than the one they were
  // applied in.
  ASSERT_TRUE(graph::unapply_change(g, id(3)));
  EXPECT_TRUE(g.deleted.empty());
  EXPECT_TRUE(g.deleted_edges.empty());
  ASSERT_TRUE(graph::unapply_change(g, id(4)));
  ASSERT_TRUE(graph::unapply_change(g, id(2)));
  Graph genesis;
  ASSERT_TRUE(graph::apply_change(genesis, id(1), insert_change({}, {ROOT}, {}, "0123456789")));
  EXPECT_EQ(g, genesis);
}

TEST(GraphMapIds, RewritesEveryIdAndReorders) {
  Graph g;
  ASSERT_TRUE(graph::apply_change(g, id(1), insert_change({}, {ROOT}, {}, "abc")));
  ASSERT_TRUE(graph::apply_change(g, id(2), Change{{id(1), ZERO_HASH}, {Delete{id(1), 0, 1, {Edge{ROOT, {id(1), 0}, id(1)}}}, Connect{{id(1), 3}, {id(1), 1}}}, ""}));
  bool saw_zero = false;
  // Mapping 1 to 9 and 2 to 8 reverses their sort order, so the entry of the second change must
  // come first in the result. The callback must not be asked about the zero hash, which stays as
  // it is.
  Graph m = graph::map_graph_ids(g, [&](const Hash& h) {
    if (h.is_zero()) saw_zero = true;
    return h == id(1) ? id(9) : id(8);
  });
  EXPECT_FALSE(saw_zero);
  EXPECT_EQ(m.changes, (std::map<Hash, std::vector<Hash>>{{id(8), {id(9), ZERO_HASH}}, {id(9), {}}}));
  EXPECT_EQ(m.vertices, (std::set<Vertex>{{id(9), 0, 3}}));
  // The deleted ROOT edge is still listed here, as the vertex above still spans 0 to 3: deletions
  // are recorded beside the content, together with the id of the deleting change.
  EXPECT_EQ(m.edges, (std::set<Edge>{{ROOT, {id(9), 0}, id(9)}, {{id(9), 3}, {id(9), 1}, id(8)}}));
  EXPECT_EQ(m.deleted_edges, (std::set<DeletedEdge>{{{ROOT, {id(9), 0}, id(9)}, id(8)}}));
  EXPECT_EQ(m.deleted, (std::set<DeletedRange>{{id(9), 0, 1, id(8)}}));
  EXPECT_EQ(g.map_ids([](const Hash&) { return id(5); }).changes.size(), 1u);  // equal keys collapse
}

TEST(GraphMapIds, ChangeIdsAreRewrittenInPlaceOrder) {
  Change c{{id(2), ZERO_HASH, id(1)},
           {Insert{{ROOT, {id(1), 4}}, {{id(2), 1}}, 0, 1}, Delete{id(2), 3, 5, {Edge{{id(1), 1}, {id(2), 2}, id(1)}}},
            Connect{{id(2), 7}, ROOT}},
           "x"};
  // The new hash keeps only the first byte plus 0x10 and leaves the rest zero, so id(2) becomes
  // 0x12 followed by zeros, which is what n builds. Dependencies stay in their listed order 2,
  // zero, 1.
  Change m = c.map_ids([](const Hash& h) { return Hash{{static_cast<uint8_t>(h.bytes[0] + 0x10)}}; });
  auto n = [](uint8_t b) { return Hash{{b}}; };
  EXPECT_EQ(m.deps, (std::vector<Hash>{n(0x12), ZERO_HASH, n(0x11)}));
  EXPECT_EQ(std::get<Insert>(m.ops[0]), (Insert{{ROOT, {n(0x11), 4}}, {{n(0x12), 1}}, 0, 1}));
  EXPECT_EQ(std::get<Delete>(m.ops[1]), (Delete{n(0x12), 3, 5, {Edge{{n(0x11), 1}, {n(0x12), 2}, n(0x11)}}}));
  EXPECT_EQ(std::get<Connect>(m.ops[2]), (Connect{{n(0x12), 7}, ROOT}));
  EXPECT_EQ(m.content, "x");
}

// The line break belongs to the magic, so the same words without it do not match.
TEST(GraphForms, BinaryMagicTests) {
  EXPECT_TRUE(encoding::is_binary_change("trov-change 2\n"));
  EXPECT_FALSE(encoding::is_binary_change("trov-change 1\n{}"));
  EXPECT_FALSE(encoding::is_binary_change("trov-change 2"));
  EXPECT_TRUE(encoding::is_binary_graph("trov-graph 2\nxyz"));
  EXPECT_FALSE(encoding::is_binary_graph("trov-graph 2"));
}

}  // namespace
}  // namespace trov
