#pragma once

// The piece graph of a Graph: every vertex cut at each position that an edge
// or a deletion names, with the edges entering each piece, which pieces are
// alive, delete conflicts, strongly connected components and a deterministic
// topological rank per component. Built afresh for each reading of a graph
// and never stored. (Also known as the graph view.)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/graph.h"

namespace trov {

// Bytes [start, end) of a change's content, a part of one vertex.
using Piece = Vertex;

// One edge entering a piece.
struct InEdge {
  // None for the inner edge from the previous piece of the same vertex.
  std::optional<Edge> edge;
  std::vector<Hash> deleted_by;  // empty when the edge is alive
  Hash made_by;

  bool inner() const { return !edge.has_value(); }
  bool alive() const { return deleted_by.empty(); }
};

// A piece that some changes deleted while others kept it; both ascending.
struct DeleteConflict {
  std::vector<Hash> deleted_by;
  std::vector<Hash> kept_by;

  bool operator==(const DeleteConflict&) const = default;
};

struct PieceGraph {
  // Per piece: node 0 is the root piece (zero id, 0, 0), then the pieces of
  // each vertex in vertex order, each vertex's pieces by ascending start.
  std::vector<Piece> pieces;
  std::vector<std::vector<InEdge>> in_edges;   // inner edge first, then graph edges in edge order
  std::vector<bool> alive;
  std::vector<std::optional<DeleteConflict>> conflicts;
  std::vector<std::vector<size_t>> next;       // per piece: the pieces its edges lead to
  std::vector<size_t> component;               // per piece

  // Per component.
  std::vector<size_t> rank;                    // position in the topological order, 0 first
  std::vector<std::vector<size_t>> successors; // other components reached, each once, ascending
  std::vector<size_t> component_size;          // pieces in the component, alive or dead

  const Graph* graph = nullptr;                // the Graph it was built from (must outlive it)

  // True when b's component can be reached from a's along `successors`;
  // false within one component (a piece does not reach itself).
  bool reaches(size_t a, size_t b) const;
  bool reachable(size_t a, size_t b) const { return reaches(a, b); }

  // The alive pieces other than the root, sorted by (rank of their
  // component, change id, start): the order of the live text.
  std::vector<size_t> order() const;

 private:
  // Scratch of reaches(): a visit stamp per component, so that a query costs
  // only the components it visits.
  mutable std::vector<uint32_t> seen_;
  mutable std::vector<size_t> queue_;
  mutable uint32_t stamp_ = 0;
};

namespace graph {

// Builds the piece graph of `g`; Corrupt when an edge or position does not
// meet the vertices. The result refers to `g`.
CoreResult<PieceGraph> piece_graph(const Graph& g);
inline CoreResult<PieceGraph> graph_view(const Graph& g) { return piece_graph(g); }

inline bool reachable(const PieceGraph& pg, size_t a, size_t b) { return pg.reaches(a, b); }

// Vertex lookup while cutting. `table` holds the vertices being cut, one per
// (change, start), ascending. On the end side a vertex holds (C, k) when
// start < k <= end, on the start side when start <= k < end; only the vertex
// with the greatest key below (end side) or at or below (start side) the
// position is looked at. Gives its index, or Corrupt "graph refers to byte
// {} of change {}, which it does not contain".
enum class Side { Start, End };
CoreResult<size_t> vertex_at(std::span<const Vertex> table, const Pos& pos, Side side);

}  // namespace graph

}  // namespace trov
