#pragma once

// Rebasing one file's graph changes onto a moved tip: the changeset's
// recorded changes are replayed on the tip's graph of the file, the graph is
// rendered and stored, and every place where the two sides collide is
// reported as a Conflict. The caller falls back to merging contents when the
// route does not apply (the tip's graph lacks what the changes build on, or
// an object is missing).

#include <optional>
#include <vector>

#include "core/error.h"
#include "core/file_change.h"

namespace trov {

class Store;

// The outcome of a graph rebase that applies.
struct RebasedFile {
  // The file's new entry; none when the tip already holds every change.
  std::optional<FileRef> entry;
  std::vector<Conflict> conflicts;

  bool operator==(const RebasedFile&) const = default;
};

namespace changeset {

// Replays `c.ops` (not empty; `c.new_` present) on the graph of `tip`.
// None: the graph route does not apply and nothing computed is kept
// (objects already stored stay stored).
CoreResult<std::optional<RebasedFile>> rebase_graph(const Store& store, const FileChange& c,
                                                    const std::optional<FileRef>& tip, const MergeLabels& labels);

// True for the errors that make a graph route give way to another one:
// MissingDeps, and Missing whose object is a "graph object".
bool is_graph_gap(const CoreError& e);

}  // namespace changeset
}  // namespace trov
