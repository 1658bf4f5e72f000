#pragma once

// The bridge between a file graph and plain bytes: the file's text as the
// graph gives it, and the change that turns the graph's text into new bytes.

#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/change_cache.h"
#include "core/error.h"
#include "core/graph.h"
#include "core/live_text.h"

namespace trov {

// A graph's text and the conflicts the renderer met (none: one clean text).
struct RenderedText {
  Bytes text;
  std::vector<GraphConflict> conflicts;
};

namespace graph {

// Builds the piece graph, renders it and joins the segments (also called
// graph::text).
CoreResult<RenderedText> render_text(const Graph& g, const ChangeCache& cache, const RenderOptions& options);

// The change that turns the graph's current text into `new_text`, or none
// when the text already is `new_text` (also called change_from_text). The
// graph is rendered with short ids as labels, markers on for text and off
// (all sides) for binary contents; marker lines are matched by kind, not by
// label. Stores nothing and leaves the graph unchanged.
CoreResult<std::optional<Change>> diff_text(const Graph& g, const ChangeCache& cache, BytesView new_text, bool binary);

// '<', '=' or '>' when the line (line break included or not) is a conflict
// marker line: seven of that character, then the end, "\n", a space, or
// exactly "\r\n".
std::optional<char> is_conflict_marker_line(BytesView line);

}  // namespace graph
}  // namespace trov
