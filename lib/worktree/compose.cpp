#include "lib/worktree/compose.h"

#include "core/changeset.h"
#include "lib/worktree/compose_memo.h"

namespace trov::worktree {

client::Result<Composed> apply_changesets(const Worktree& wt, const Store& store, const std::optional<Uuid>& leave_out,
                                          const RebaseOntoEntries& rebase) {
  // The default rebase goes through the memo kept with the worktree.
  ComposeMemo* memo = nullptr;
  if (!rebase) {
    if (!wt.compose_memo) wt.compose_memo = ComposeMemo::read(trov_dir(wt.root) / "composed");
    memo = wt.compose_memo.get();
    memo->use_store(&store);
  }
  struct Release {
    ComposeMemo* memo;
    ~Release() {
      if (memo) memo->use_store(nullptr);
    }
  } release{memo};
  Composed out;
  out.files = wt.base;
  const MergeLabels labels{"changeset", "base", "other changesets"};
  for (const auto& id : wt.state.applied) {
    if (leave_out && *leave_out == id) continue;
    auto it = wt.applied.find(id);
    if (it == wt.applied.end()) continue;
    const std::vector<FileChange>& changes = it->second;
    auto conflicts = rebase ? rebase(store, out.files, changes, labels)
                            : changeset::rebase_onto_entries(store, out.files, changes, labels, memo);
    if (!conflicts) return std::unexpected(client::Error(std::move(conflicts).error()));
    for (auto& c : *conflicts) out.conflicts.push_back(std::move(c));
  }
  return out;
}

}  // namespace trov::worktree
