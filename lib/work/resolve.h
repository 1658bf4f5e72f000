#pragma once

// Settling a changeset whose local edits and the server's version diverged:
// merge both, push the local version over the server's, or take the
// server's version.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/file_change.h"
#include "lib/api/sync.h"
#include "lib/ctx.h"
#include "lib/error.h"
#include "lib/local/changesets.h"

namespace trov::land {

enum class ResolveChoice { Merge, Mine, Theirs };

struct ResolveMerged {
  local::LocalChangeset changeset;
  uint32_t server_version = 0;
  std::vector<Conflict> conflicts;
  api::SyncReport sync;
};

struct ResolveMine {
  local::LocalChangeset changeset;
  std::optional<uint32_t> version;  // the server version the pushed one became
};

struct ResolveTheirs {
  local::LocalChangeset changeset;
  api::SyncReport sync;
};

using ResolveOutcome = std::variant<ResolveMerged, ResolveMine, ResolveTheirs>;

// Refuses a changeset without a local record ("no local record of that
// changeset"), merge and theirs for one never sent ("this changeset was
// never on the server") and merge for one that has not diverged ("`{}` has
// not diverged"). Merge combines the local version with the server's latest
// (the version last had from the server as the common one) and syncs;
// mine pushes the local version with force; theirs drops the local
// divergence and syncs, which brings the server's version.
client::Result<ResolveOutcome> resolve(const ctx::Ctx& ctx, std::string_view reference, ResolveChoice choice);

}  // namespace trov::land
