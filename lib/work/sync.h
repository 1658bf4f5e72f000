#pragma once

// Syncing a worktree with its server: pending versions pushed, then the
// worktree compared with the tip. An unreachable server is no failure: the
// report says so and local work waits for the next sync.

#include "lib/api/sync.h"
#include "lib/ctx.h"
#include "lib/error.h"

namespace trov::sync {

// Opens the context's worktree with its store and client and syncs it.
// Errors: "not inside a trov worktree", and the store's, worktree's and
// server's errors (except the offline one, which sets `offline`).
client::Result<api::SyncReport> sync_worktree(const ctx::Ctx& ctx);

}  // namespace trov::sync
