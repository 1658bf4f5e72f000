#pragma once

// Recording file graphs: every changed file's new content becomes one more
// graph change on top of the changes the changeset recorded before, so that
// a later rebase can replay exactly what was edited. The entries are updated
// in place: `new_.graph` names the file's new graph and `ops` the graph
// changes the changeset made to it.

#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/file_change.h"
#include "core/graph.h"

namespace trov {

class ChangeCache;
class Store;

// A shorter history for one file: the change ids (one or none) and the
// graph they make.
struct SquashedHistory {
  std::vector<Hash> ops;
  Graph graph;
};

namespace changeset {

// Records the graphs of every changed file and gives the conflicts that the
// graphs still hold, in list order. A file whose graph objects are missing
// is left as it was.
CoreResult<std::vector<Conflict>> record_graphs(const Store& store, std::vector<FileChange>& changes);

// Decides whether one change from the base graph `base` to `content` should
// replace the step-by-step history that made `stepwise`: it does when it
// keeps base text alive that the history had lost. None: keep the history.
CoreResult<std::optional<SquashedHistory>> squash_file_changes(const Store& store, const ChangeCache& cache,
                                                               const Graph& base, const Graph& stepwise,
                                                               BytesView content, bool binary);

}  // namespace changeset
}  // namespace trov
