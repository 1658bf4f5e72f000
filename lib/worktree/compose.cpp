#include "lib/worktree/compose.h"

#include <algorithm>
#include <unordered_set>

#include "core/changeset.h"
#include "lib/worktree/change_digest.h"
#include "lib/worktree/compose_memo.h"

namespace trov::worktree {

namespace {

// The ids in a composition that neither the base nor an applied change
// names: what merges stored while composing.
std::vector<Hash> made_ids(const Worktree& wt, const FileMap& files) {
  std::unordered_set<Hash, HashHasher> named;
  auto name = [&](const std::optional<FileRef>& r) {
    if (!r) return;
    named.insert(r->blob);
    if (r->graph) named.insert(*r->graph);
  };
  for (const auto& [path, ref] : wt.base) name(ref);
  for (const auto& [id, changes] : wt.applied)
    for (const FileChange& c : changes) name(c.new_);
  std::vector<Hash> out;
  for (const auto& [path, ref] : files) {
    if (!named.contains(ref.blob)) out.push_back(ref.blob);
    if (ref.graph && !named.contains(*ref.graph)) out.push_back(*ref.graph);
  }
  return out;
}

}  // namespace

client::Result<Composed> apply_changesets(const Worktree& wt, const Store& store, const std::optional<Uuid>& leave_out,
                                          const RebaseOntoEntries& rebase) {
  const bool replays = std::any_of(wt.state.applied.begin(), wt.state.applied.end(), [&](const Uuid& id) {
    auto it = wt.applied.find(id);
    return (!leave_out || id != *leave_out) && it != wt.applied.end() && !it->second.empty();
  });
  // The default rebase goes through the memo kept with the worktree, read
  // only when there is something to replay (a record into the only applied
  // changeset composes the base alone, and the memo can be large).
  ComposeMemo* memo = nullptr;
  if (!rebase && replays) {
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
  // The whole composition, kept under the digest of all it is made from.
  std::optional<Hash> key;
  if (memo && !leave_out) {
    key = composition_key(wt.base, wt.state.applied, wt.applied);
    if (const ComposeMemo::Whole* kept = memo->whole(*key)) return Composed{kept->files, kept->conflicts};
  }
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
  if (key) memo->keep_whole(ComposeMemo::Whole{*key, out.files, out.conflicts, made_ids(wt, out.files)});
  return out;
}

}  // namespace trov::worktree
