#include "lib/work/goto.h"

#include <fmt/format.h>

#include "core/expected.h"
#include "lib/local/changesets.h"
#include "lib/worktree/worktree.h"

namespace trov::go_to {

std::optional<client::Error> ensure_at_tip(const worktree::WorktreeState& state, std::string_view action) {
  if (!state.history) return std::nullopt;
  return client::Error::user(
      fmt::format("this worktree is looking at @{}, not the tip, so it cannot {}", state.base_seq, action),
      "`trov sync` returns to the tip and your changesets (bringing unrecorded edits along)");
}

client::Result<std::vector<std::pair<Uuid, std::string>>> set_aside_changesets(const worktree::Worktree& wt,
                                                                               const local::LocalStore& store) {
  std::vector<std::pair<Uuid, std::string>> out;
  if (!wt.state.history) return out;
  for (const auto& id : wt.state.history->applied) {
    auto record = TROV_TRY(local::get_changeset(store, id));
    out.emplace_back(id, record ? record->title : std::string());
  }
  return out;
}

}  // namespace trov::go_to
