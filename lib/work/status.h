#pragma once

// Where a worktree stands: its base revision, the applied changesets with
// the sync state of each, the unrecorded edits, the files still carrying
// conflict markers, the changesets that need a decision with the choices
// for each, and what a move to an older revision set aside. Offline.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/uuid.h"
#include "lib/ctx.h"
#include "lib/error.h"
#include "lib/local/store.h"
#include "lib/work/diff.h"

namespace trov::worktree {
struct Worktree;
}

namespace trov::status {

struct AppliedStatus {
  Uuid id;
  std::string title;                // "?" without a local record
  std::string state;                // "?" without a local record
  std::optional<uint32_t> version;  // server_version
  std::string sync;                 // "diverged", "needs resolving", "not synced", "synced", "unknown"
  uint64_t files = 0;               // file changes in the applied set
  bool current = false;
};

struct ResolveOption {
  std::string action;  // "merge", "mine", "theirs", "set_aside", "archive", "resolve"
  std::string command;
  std::string does;
  bool operator==(const ResolveOption&) const = default;
};

struct ConflictedChangeset {
  Uuid id;
  std::string title;
  std::string kind;  // "diverged" or "markers"
  std::vector<std::string> files;
  std::vector<std::string> unresolved;
  std::optional<uint32_t> server_version;
  std::vector<Uuid> dependents;
  std::vector<ResolveOption> options;
};

struct LandedStatus {
  Uuid id;
  std::string title;
  std::string owner;
  bool out = false;
};

struct HistoryStatus {
  std::vector<LandedStatus> landed;
  std::vector<std::pair<Uuid, std::string>> set_aside;  // id, title
};

struct WorktreeStatus {
  std::string project;
  uint64_t seq = 0;
  std::optional<Uuid> current;
  std::vector<AppliedStatus> applied;
  std::vector<diff::PathChange> unrecorded;
  std::vector<std::string> conflict_markers;
  std::vector<ConflictedChangeset> conflicted;
  std::optional<HistoryStatus> history;
};

// The status of the context's worktree; writes the refreshed index back.
client::Result<WorktreeStatus> status(const ctx::Ctx& ctx);

// The applied changesets that need a decision (diverged, or with conflicts
// from a rebase), in applied order, each with its choices.
client::Result<std::vector<ConflictedChangeset>> resolve_choices(const worktree::Worktree& wt,
                                                                 const local::LocalStore& store);

}  // namespace trov::status
