/*
 * Cuts a graph of byte-range vertices and edges into pieces with graph::piece_graph, and checks
 * what is derived from them: which are alive, which carry a delete conflict, and how they are
 * ordered and reached. Most tests start from one genesis change, apply further changes in
 * dependency order and then look at the result by piece index. Index 0 is the root and the pieces
 * of the genesis text follow by start byte, so a changed text or range shifts the indices used
 * below. The last two tests fill a Graph directly, without apply_change.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/piece_graph.h"
#include "tests/core/graph_fixture.h"

namespace trov {
namespace {

using testing_graph::id;
using testing_graph::insert_change;

// The ids ascend, C < D < K < X, and the order expected between two concurrent inserts further
// down rests on that.
const Hash C = id(0x10), D = id(0x20), K = id(0x30), X = id(0x40);

// EXPECT_TRUE is needed here: gtest's fatal ASSERT macros return without a value, which does not
// compile in a function that returns a Graph.
Graph genesis(const std::string& text) {
  Graph g;
  EXPECT_TRUE(graph::apply_change(g, C, insert_change({}, {ROOT}, {}, text)));
  return g;
}

// order() gives indices into pieces and lists neither the root nor dead pieces.
std::vector<Piece> order_pieces(const PieceGraph& pg) {
  std::vector<Piece> out;
  for (size_t p : pg.order()) out.push_back(pg.pieces[p]);
  return out;
}

TEST(GraphPiece, EmptyAndGenesis) {
  Graph empty;
  auto pg = graph::piece_graph(empty);
  ASSERT_TRUE(pg);
  // The root is a piece even in an empty graph: alive, with rank 0, but left out of order().
  EXPECT_EQ(pg->pieces, std::vector<Piece>{Piece{}});
  EXPECT_TRUE(pg->alive[0]);
  EXPECT_EQ(pg->rank, std::vector<size_t>{0});
  EXPECT_FALSE(pg->conflicts[0]);
  EXPECT_TRUE(pg->order().empty());

  Graph g = genesis("hello");
  auto gp = graph::piece_graph(g);
  ASSERT_TRUE(gp);
  EXPECT_EQ(gp->pieces, (std::vector<Piece>{{}, {C, 0, 5}}));
  EXPECT_EQ(gp->order(), std::vector<size_t>{1});
  EXPECT_TRUE(gp->reaches(0, 1));
  EXPECT_FALSE(gp->reaches(1, 0));
  EXPECT_FALSE(gp->reaches(1, 1));
}

TEST(GraphPiece, DeletedMiddleIsDead) {
  Graph g = genesis("0123456789");
  // Ranges are half-open, so deleting 3 to 7 cuts the ten bytes at both borders into [0,3), [3,7)
  // and [7,10).
  ASSERT_TRUE(graph::apply_change(g, D, Change{{C}, {Delete{C, 3, 7, {}}}, ""}));
  auto pg = graph::piece_graph(g);
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->pieces, (std::vector<Piece>{{}, {C, 0, 3}, {C, 3, 7}, {C, 7, 10}}));
  EXPECT_EQ(pg->alive, (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(pg->in_edges[2].size(), 1u);
  // The cut at byte 3 leaves an inner edge from the piece before. It is the only way into the
  // middle piece, so that piece dies once D has deleted it.
  EXPECT_TRUE(pg->in_edges[2][0].inner());
  EXPECT_EQ(pg->in_edges[2][0].deleted_by, std::vector<Hash>{D});
  EXPECT_EQ(order_pieces(*pg), (std::vector<Piece>{{C, 0, 3}, {C, 7, 10}}));
  for (const auto& c : pg->conflicts) EXPECT_FALSE(c);
}

// A piece lives as long as one edge into it is not deleted. Deleting bytes 0 to 4 does not by
// itself touch the edge from the root to byte 0, so the first piece dies only when the Delete
// names that edge too.
TEST(GraphPiece, DeletionOfAVertexStart) {
  const Edge root_edge{ROOT, {C, 0}, C};
  struct Case {
    const char* name;
    Change del;
    bool first_alive;
  } cases[] = {
      {"range only", Change{{C}, {Delete{C, 0, 4, {}}}, ""}, true},
      {"range and entering edge", Change{{C}, {Delete{C, 0, 4, {root_edge}}}, ""}, false},
  };
  for (const auto& c : cases) {
    Graph g = genesis("0123456789");
    ASSERT_TRUE(graph::apply_change(g, D, c.del));
    auto pg = graph::piece_graph(g);
    ASSERT_TRUE(pg);
    EXPECT_EQ(pg->alive[1], c.first_alive) << c.name;
    EXPECT_TRUE(pg->alive[2]) << c.name;
  }
  // An edge that its own change points into bytes that change deletes is born deleted.
  Graph g = genesis("0123456789");
  ASSERT_TRUE(graph::apply_change(g, X, Change{{C}, {Connect{ROOT, {C, 6}}, Delete{C, 6, 8, {}}}, ""}));
  auto pg = graph::piece_graph(g);
  ASSERT_TRUE(pg);
  // The cuts at 6 and 8 give [0,6), [6,8) and [8,10) after the root, which puts the deleted bytes
  // at index 2.
  EXPECT_EQ(pg->pieces[2], (Piece{C, 6, 8}));
  EXPECT_FALSE(pg->alive[2]);
  EXPECT_EQ(pg->in_edges[2].back().deleted_by, std::vector<Hash>{X});
}

// D deletes line2 while K inserts text in front of it, which gives line2 a new live edge and keeps
// it alive. That is a conflict only if K does not depend on D; a K that knew of the deletion has
// kept the line on purpose.
TEST(GraphPiece, DeleteConflictUnlessTheKeeperKnew) {
  for (bool knew : {false, true}) {
    Graph g = genesis("line1\nline2\n");
    ASSERT_TRUE(graph::apply_change(g, D, Change{{C}, {Delete{C, 6, 12, {}}}, ""}));
    std::vector<Hash> kdeps{C};
    if (knew) kdeps.push_back(D);
    ASSERT_TRUE(graph::apply_change(g, K, insert_change(kdeps, {{C, 6}}, {{C, 6}}, "new\n")));
    auto pg = graph::piece_graph(g);
    ASSERT_TRUE(pg);
    size_t line2 = 2;
    ASSERT_EQ(pg->pieces[line2], (Piece{C, 6, 12}));
    EXPECT_TRUE(pg->alive[line2]);
    if (knew) {
      EXPECT_FALSE(pg->conflicts[line2]);
    } else {
      ASSERT_TRUE(pg->conflicts[line2]);
      // The deleting changes come first, then the ones that keep the piece alive.
      EXPECT_EQ(*pg->conflicts[line2], (DeleteConflict{{D}, {K}}));
    }
  }
  // Through a dependency of a dependency as well.
  Graph g = genesis("line1\nline2\n");
  ASSERT_TRUE(graph::apply_change(g, D, Change{{C}, {Delete{C, 6, 12, {}}}, ""}));
  ASSERT_TRUE(graph::apply_change(g, X, insert_change({C, D}, {{C, 12}}, {}, "x")));
  // K names X but not D, so D is found only by following the dependencies of X.
  ASSERT_TRUE(graph::apply_change(g, K, insert_change({C, X}, {{C, 6}}, {{C, 6}}, "new\n")));
  auto pg = graph::piece_graph(g);
  ASSERT_TRUE(pg);
  EXPECT_FALSE(pg->conflicts[2]);
}

TEST(GraphPiece, CyclesShareAComponent) {
  Graph g = genesis("aaa\nbbb\n");
  // A source position is the end of a piece and a target position is the start of one. Both 8 and
  // 0 are already borders of the vertex, so this edge from the text to itself causes no cut.
  ASSERT_TRUE(graph::apply_change(g, X, Change{{C}, {Connect{{C, 8}, {C, 0}}}, ""}));
  auto pg = graph::piece_graph(g);
  ASSERT_TRUE(pg);
  ASSERT_EQ(pg->pieces.size(), 2u);
  // Position 4 is a new border and splits the text into [0,4) and [4,8). The first leads to the
  // second by the inner edge, and 8 to 0 leads back, so the two form a cycle.
  ASSERT_TRUE(graph::apply_change(g, K, Change{{C}, {Connect{{C, 4}, {C, 0}}, Connect{{C, 8}, {C, 4}}}, ""}));
  pg = graph::piece_graph(g);
  ASSERT_TRUE(pg);
  ASSERT_EQ(pg->pieces.size(), 3u);
  EXPECT_EQ(pg->component[1], pg->component[2]);
  EXPECT_EQ(pg->component_size[pg->component[1]], 2u);
  // reaches is false between members of one component, although edges lead both ways.
  EXPECT_FALSE(pg->reaches(1, 2));
  EXPECT_FALSE(pg->reaches(2, 1));
  EXPECT_TRUE(pg->reaches(0, 2));
  // Inside a component, pieces follow their starts.
  EXPECT_EQ(order_pieces(*pg), (std::vector<Piece>{{C, 0, 4}, {C, 4, 8}}));
}

TEST(GraphPiece, ConcurrentInsertsAreUnordered) {
  Graph g = genesis("top\nend\n");
  // The same position serves twice: as the end of "top\n" it precedes the insert, and as the start
  // of "end\n" it follows it. Both inserts use it and neither depends on the other.
  ASSERT_TRUE(graph::apply_change(g, K, insert_change({C}, {{C, 4}}, {{C, 4}}, "k\n")));
  ASSERT_TRUE(graph::apply_change(g, D, insert_change({C}, {{C, 4}}, {{C, 4}}, "d\n")));
  auto pg = graph::piece_graph(g);
  ASSERT_TRUE(pg);
  auto ord = pg->order();
  ASSERT_EQ(ord.size(), 4u);
  std::vector<Piece> ps = order_pieces(*pg);
  EXPECT_EQ(ps[0], (Piece{C, 0, 4}));
  EXPECT_EQ(ps[1], (Piece{D, 0, 2}));  // the smaller key first
  EXPECT_EQ(ps[2], (Piece{K, 0, 2}));
  EXPECT_EQ(ps[3], (Piece{C, 4, 8}));
  EXPECT_FALSE(pg->reaches(ord[1], ord[2]));
  EXPECT_FALSE(pg->reaches(ord[2], ord[1]));
  EXPECT_TRUE(pg->reaches(ord[0], ord[3]));
  EXPECT_TRUE(pg->reaches(ord[1], ord[3]));
}

// For the vertex [0,3), a target must name one of the bytes 0 to 2, while a source names the
// position after a byte, 1 to 3. So position 3 fails as a target and position 0 fails as a source.
TEST(GraphPiece, CorruptPositions) {
  struct Case {
    const char* name;
    Graph g;
    const char* message;
  } cases[] = {
      {"edge into the root", Graph{{}, {{C, 0, 3}}, {{{C, 3}, ROOT, C}}, {}, {}},
       "graph refers to byte 0 of change 000000000000, which it does not contain"},
      {"target past the vertex", Graph{{}, {{C, 0, 3}}, {{ROOT, {C, 3}, C}}, {}, {}},
       "graph refers to byte 3 of change 101010101010, which it does not contain"},
      {"source at a vertex start", Graph{{}, {{C, 0, 3}}, {{{C, 0}, {C, 1}, C}}, {}, {}},
       "graph refers to byte 0 of change 101010101010, which it does not contain"},
      {"unknown change", Graph{{}, {{C, 0, 3}}, {{ROOT, {D, 0}, C}}, {}, {}},
       "graph refers to byte 0 of change 202020202020, which it does not contain"},
  };
  for (const auto& c : cases) {
    auto pg = graph::piece_graph(c.g);
    ASSERT_FALSE(pg) << c.name;
    EXPECT_EQ(pg.error().display(), c.message) << c.name;
  }
}

TEST(GraphPiece, DeepChainsNeedNoRecursion) {
  // 100,000 single-byte changes, each after the previous one.
  Graph g;
  // The zero hash with end 0 is the root position, so the first edge starts at the root; later
  // ones start at end 1 of the previous single byte.
  Hash prev{};
  uint64_t prev_end = 0;
  for (uint32_t i = 1; i <= 100000; ++i) {
    Hash h;
    // Copying the counter makes the hashes distinct, and counting from 1 keeps them all apart from
    // the root's zero hash.
    std::memcpy(h.bytes.data(), &i, sizeof i);
    g.changes[h] = {prev};
    g.vertices.insert({h, 0, 1});
    g.edges.insert({Pos{prev, prev_end}, Pos{h, 0}, h});
    prev = h;
    prev_end = 1;
  }
  auto pg = graph::piece_graph(g);
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->order().size(), 100000u);
}

}  // namespace
}  // namespace trov
