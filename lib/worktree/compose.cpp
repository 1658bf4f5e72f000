#include "lib/worktree/compose.h"

#include "core/changeset.h"

namespace trov::worktree {

client::Result<Composed> apply_changesets(const Worktree& wt, const Store& store, const std::optional<Uuid>& leave_out,
                                          const RebaseOntoEntries& rebase) {
  Composed out;
  out.files = wt.base;
  const MergeLabels labels{"changeset", "base", "other changesets"};
  for (const auto& id : wt.state.applied) {
    if (leave_out && *leave_out == id) continue;
    auto it = wt.applied.find(id);
    if (it == wt.applied.end()) continue;
    std::vector<FileChange> changes = it->second;
    auto conflicts = rebase ? rebase(store, out.files, changes, labels)
                            : changeset::rebase_onto_entries(store, out.files, changes, labels);
    if (!conflicts) return std::unexpected(client::Error(std::move(conflicts).error()));
    for (auto& c : *conflicts) out.conflicts.push_back(std::move(c));
  }
  return out;
}

}  // namespace trov::worktree
