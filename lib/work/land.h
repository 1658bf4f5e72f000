#pragma once

// Landing changesets into the mainline: the changesets picked (the ids;
// with none, a topic's or the worktree's current one), refused when they
// diverged or hold unresolved conflicts, unsynced versions pushed, the land
// requested, and the worktree synced to the new tip.

#include <optional>
#include <string>
#include <vector>

#include "api/land.h"
#include "lib/api/sync.h"
#include "lib/ctx.h"
#include "lib/error.h"

namespace trov::land {

struct LandOutcome {
  api::LandResult result;
  std::optional<api::SyncReport> sync;  // when it ran in a worktree
  // The land is done but the sync after it failed: why, for a warning that
  // says how to finish (`trov sync`). The land is never reported as failed
  // once the server recorded it.
  std::optional<std::string> sync_failed;
};

client::Result<LandOutcome> land(const ctx::Ctx& ctx, const std::vector<std::string>& ids,
                                 const std::optional<std::string>& topic);

}  // namespace trov::land
