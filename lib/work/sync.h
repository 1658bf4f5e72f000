#pragma once

// Syncing a worktree with its server: pending versions pushed, then the
// worktree compared with the tip. An unreachable server is no failure: the
// report says so and local work waits for the next sync.

#include "lib/api/sync.h"
#include "lib/ctx.h"
#include "lib/error.h"
#include "lib/local/changesets.h"

namespace trov::sync {

// Opens the context's worktree with its store and client and syncs it.
// Errors: "not inside a trov worktree", and the store's, worktree's and
// server's errors (except the offline one, which sets `offline`).
client::Result<api::SyncReport> sync_worktree(const ctx::Ctx& ctx);

// When a push failed because the server holds a newer version (code
// "diverged"), marks the record diverged (with the server's version from the
// error's detail, 0 when it names none), saves it and answers true; any other
// error answers false and changes nothing.
client::Result<bool> note_diverged(const local::LocalStore& store, local::LocalChangeset& record,
                                   const client::Error& push_error);

}  // namespace trov::sync
