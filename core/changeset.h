#pragma once

// Rebasing a changeset's file changes onto a tip that moved on since the
// changeset was started. Files recorded as graph changes are replayed on the
// tip's graphs (core/graph_rebase.h); the others are merged as whole
// contents, with rules for links, executable bits, deletions and renames.
// Files that do not combine are kept with conflict-marked content and listed
// as Conflict records; only storage errors and missing objects fail.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/file_change.h"

namespace trov {

class Store;

// The tip's entry at a path: none when the tip has no file there.
using EntryLookup = std::function<CoreResult<std::optional<FileRef>>(const std::string& path)>;

struct RebaseResult {
  std::vector<FileChange> changes;
  std::vector<Conflict> conflicts;

  bool operator==(const RebaseResult&) const = default;
};

// One changeset's changes under the label that names it.
struct LabeledChanges {
  std::string label;
  std::vector<FileChange> changes;
};

// Results of rebasing single changes, kept by a caller that rebases the
// same changes onto the same entries again and again (a worktree composing
// its applied changesets for every command). Only changes that take no part
// in a rename go through it: their result depends on nothing but the change
// and the tip's entry at its path. A memo may keep no more of each result
// change than its path and new entry.
class RebaseMemo {
 public:
  virtual ~RebaseMemo() = default;
  virtual const RebaseResult* find(const FileChange& change, const std::optional<FileRef>& tip,
                                   const MergeLabels& labels) = 0;
  virtual void keep(const FileChange& change, const std::optional<FileRef>& tip, const MergeLabels& labels,
                    RebaseResult result) = 0;
};

namespace changeset {

// At most one output entry per input change, in input order; a change that
// the tip already contains, or that nothing is left of, has none. Each entry
// keeps its change's path, renamed_from and ops; `old` becomes the tip's
// entry.
CoreResult<RebaseResult> rebase_changes(const Store& store, const std::vector<FileChange>& changes,
                                        const EntryLookup& tip, const MergeLabels& labels,
                                        RebaseMemo* memo = nullptr);

// Rebases onto a file map and applies the result to it; the map is left as
// it was on error.
CoreResult<std::vector<Conflict>> rebase_onto_entries(const Store& store, std::map<std::string, FileRef>& files,
                                                      const std::vector<FileChange>& changes,
                                                      const MergeLabels& labels, RebaseMemo* memo = nullptr);

// The changes of several changesets composed into one list per path (in
// path order), with the conflicts between them in the order found.
CoreResult<RebaseResult> compose_changes(const Store& store, const std::vector<LabeledChanges>& sets);
// Stacking labelled changesets one on another is the same composition.
inline CoreResult<RebaseResult> stack_changesets(const Store& store, const std::vector<LabeledChanges>& sets) {
  return compose_changes(store, sets);
}

}  // namespace changeset
}  // namespace trov
