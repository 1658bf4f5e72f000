#pragma once

// The live text of a file graph: its alive pieces in piece order, with every
// place where the graph fixes no one text shown as a conflict. An order
// conflict (concurrent insertions at one place, or a cycle) is split into
// sides; a delete conflict is a run of pieces some changes deleted while
// others kept them. With markers on, each conflict becomes a block of
// marker lines around its sides.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/change_cache.h"
#include "core/error.h"
#include "core/graph.h"
#include "core/hash.h"
#include "core/piece_graph.h"

namespace trov {

struct RenderOptions {
  std::function<std::string(const Hash&)> name_of;  // a change's display text
  bool markers = true;     // write conflict-marker lines
  bool all_sides = false;  // markers off: every side of an order conflict, not the first alone
};

// A piece of the piece graph by number, or a text of the renderer's own (a
// marker line, possibly preceded by one "\n").
struct Segment {
  bool is_piece = false;
  size_t piece = 0;
  Bytes text;

  static Segment of_piece(size_t p) { return {true, p, {}}; }
  static Segment of_text(Bytes t) { return {false, 0, std::move(t)}; }
  bool operator==(const Segment&) const = default;
};

// Order conflict: one list of changes per side, each in order of first
// occurrence along the side. Delete conflict: [deleted_by, kept_by].
struct GraphConflict {
  std::vector<std::vector<Hash>> sides;
  bool deletion = false;
  bool operator==(const GraphConflict&) const = default;
};

struct Rendering {
  std::vector<Segment> segments;
  std::vector<GraphConflict> conflicts;  // in the order met
};

// Bytes [start, end) of `change`'s content stand in the text from `at`.
struct Span {
  Hash change;
  uint64_t at = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const Span&) const = default;
};

struct AnnotatedText {
  Bytes text;
  std::vector<GraphConflict> conflicts;
  std::vector<Span> spans;
};

namespace graph {

// The bytes of one piece as a view into its change's content, which the
// cache keeps alive; ChangeCache::bytes_of without the copy.
CoreResult<BytesView> piece_view(const ChangeCache& cache, const Piece& piece);

// PieceGraph::reaches, answering at once when b's component is a direct
// successor of a's (the common case along a live text).
bool reaches_fast(const PieceGraph& pg, size_t a, size_t b);

// Renders the alive pieces with their conflicts (also called
// render_pieces). Fails with the first error of reading a piece.
CoreResult<Rendering> render(const PieceGraph& pg, const ChangeCache& cache, const RenderOptions& options);

// Joins the segments of a rendering into bytes.
CoreResult<Bytes> join_segments(const PieceGraph& pg, const ChangeCache& cache, const Rendering& r);

// Renders `g` and joins the segments, recording which change each byte of
// the text came from.
CoreResult<AnnotatedText> annotated_text(const Graph& g, const ChangeCache& cache, const RenderOptions& options);

}  // namespace graph
}  // namespace trov
