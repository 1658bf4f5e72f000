#pragma once

// Syncing a worktree with its server: pending versions pushed, the applied
// changesets refreshed from the server and rebased onto the tip, the base
// moved there with the unrecorded edits carried along, the rebased versions
// pushed, the fit of the changesets in flight against the applied ones, and
// the local store collected when it has grown. An unreachable server at the
// first push is no failure: the report says so and local work waits for the
// next sync.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/tree_walk.h"
#include "core/uuid.h"
#include "lib/api/sync.h"
#include "lib/client.h"
#include "lib/ctx.h"
#include "lib/error.h"
#include "lib/local/changesets.h"

namespace trov::local {
class LocalStore;
}
namespace trov::worktree {
struct Worktree;
}

namespace trov::sync {

// Opens the context's worktree with its store and client and syncs it.
// Errors: "not inside a trov worktree", and the store's, worktree's and
// server's errors (except the offline one at the first push, which sets
// `offline`). With nothing pending and the server away, the offline error
// says that nothing was pending.
client::Result<api::SyncReport> sync_worktree(const ctx::Ctx& ctx);

// The whole sync on an open worktree (its lock held by the caller).
client::Result<api::SyncReport> run(client::Client& client, const local::LocalStore& store, worktree::Worktree& wt);

// A record that a push would send: dirty, not diverged, neither archived
// nor landed.
bool is_pending(const local::LocalChangeset& record);

// Sends one record's version: the blobs and change objects it names that
// the server lacks, then the version; the record takes the server's answer
// and is saved. A failure leaves the record as it was.
client::Result<void> push_version(client::Client& client, const local::LocalStore& store, std::string_view project,
                                  local::LocalChangeset& record, bool force);

// What a push of some changes sends: the blobs and change objects they
// name, each once, in the order of the changes; and the blobs to look for
// in the store before anything is asked.
struct PushObjects {
  std::vector<client::ObjectRef> objects;
  std::vector<Hash> to_check;
};

// The objects of `changes`. A blob that `held` (changes whose blobs the
// store holds: the record's changes as it stood before) names at the same
// path is not looked for again. Both are walked in path order; a path out
// of order is only looked for.
PushObjects push_objects(const std::vector<FileChange>& changes, const std::vector<FileChange>& held = {});

// push_version with the objects already collected (push_objects of the
// record's changes).
client::Result<void> push_version(client::Client& client, const local::LocalStore& store, std::string_view project,
                                  local::LocalChangeset& record, bool force, PushObjects objects);

// Pushes every pending record of the store (only those of `only` when
// given), oldest first, into the report; refusals as landed or diverged
// mark the record, other refusals become notes, and only the offline error
// stops the walk and is returned.
client::Result<void> push_pending(client::Client& client, const local::LocalStore& store, std::string_view project,
                                  const std::optional<std::vector<Uuid>>& only, api::SyncReport& report);

// When a push failed because the server holds a newer version (code
// "diverged"), marks the record diverged (with the server's version from the
// error's detail, 0 when it names none), saves it and answers true; any other
// error answers false and changes nothing.
client::Result<bool> note_diverged(const local::LocalStore& store, local::LocalChangeset& record,
                                   const client::Error& push_error);

// What the applied changesets before index `at` that record `at` is stacked
// on (through `after`, at most 65 deep, stopping at a landed one) leave for
// each path they touch; none for a deleted path.
std::map<std::string, std::optional<FileRef>> stack_overlay(const std::vector<local::LocalChangeset>& records,
                                                            size_t at, const std::optional<Uuid>& after,
                                                            const std::vector<Uuid>& landed);

// Deletes the objects of the store that no registered worktree, local
// changeset record or undo snapshot needs; the number deleted. Nothing is
// deleted while a registered worktree is in the older object encoding.
client::Result<uint64_t> collect_garbage(const local::LocalStore& store, const std::filesystem::path& data_dir);

}  // namespace trov::sync
