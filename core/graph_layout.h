#pragma once

// Where a file graph's pieces sit in its text, when the graph reads as one
// line of text, and which stretch of that text a list of changes touches.
//
// Places use a doubled coordinate over the text: the byte at offset k is
// 2k+1, the place before byte k is 2k. Deleted pieces sit at the place where
// they were; insertion points are places.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/graph.h"
#include "core/piece_graph.h"

namespace trov {

struct LineLayout {
  // The pieces form one chain: each is joined by an edge to the next in
  // topological order, and no two can trade places.
  bool linear = false;
  // When linear: every piece (the root first), sorted by (change, start),
  // whether it is alive, and the text offset where it starts (for a dead
  // piece, the place where it was).
  std::vector<Piece> pieces;
  std::vector<bool> alive;
  std::vector<uint64_t> offset;
};

// The least and the greatest place a list of changes touches.
struct EditSpan {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const EditSpan&) const = default;
};

namespace graph {

// Fails only when the graph's pieces do not meet its edges (Corrupt).
CoreResult<LineLayout> line_layout(const Graph& g);

// The places that the changes' operations touch: inserted text at its
// anchors, deleted bytes, the ends of deleted and added edges. Positions
// inside one of the listed changes themselves are new text placed by the
// anchors of the change that made it, and are passed over. None when the
// layout is not linear, when an operation names a piece the layout does not
// hold, or when nothing was placed.
std::optional<EditSpan> edit_span(const LineLayout& layout, const std::vector<std::pair<Hash, ChangePtr>>& changes);

}  // namespace graph

}  // namespace trov
