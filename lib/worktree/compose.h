#pragma once

// The tree a worktree ought to show: its base file map with the applied
// changesets replayed on top, in application order, each rebased onto the
// result so far (changeset::rebase_onto_entries).

#include <functional>
#include <optional>
#include <vector>

#include "core/file_change.h"
#include "core/store.h"
#include "core/tree_walk.h"
#include "core/uuid.h"
#include "lib/error.h"
#include "lib/worktree/worktree.h"

namespace trov::worktree {

// Rebases a changeset's changes onto the running map and applies them to it
// in place (unchanged on error); gives the conflicts met. The default is
// changeset::rebase_onto_entries.
using RebaseOntoEntries = std::function<CoreResult<std::vector<Conflict>>(
    const Store&, FileMap&, const std::vector<FileChange>&, const MergeLabels&)>;

struct Composed {
  FileMap files;
  std::vector<Conflict> conflicts;
};

// Labels: ours "changeset", base "base", theirs "other changesets". An
// applied id without a record is skipped; `leave_out` is skipped too. The
// first error of a rebase is returned; the worktree is only read.
client::Result<Composed> apply_changesets(const Worktree& wt, const Store& store,
                                          const std::optional<Uuid>& leave_out = std::nullopt,
                                          const RebaseOntoEntries& rebase = {});

}  // namespace trov::worktree
