#pragma once

// Checking a project out into a directory, and the other worktrees of a
// project: adding one, listing those that share the local store, removing
// one with its checks.
//
// The server is reached through the context's client (ctx::client_for): GET
// of the project, its views and its tree listing, and one object fetch of
// the blobs the local store lacks, each checked against its id. The project
// name follows the name rules and is percent-encoded in every path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.h"
#include "lib/error.h"
#include "lib/worktree/state.h"

namespace trov::ctx {
struct Ctx;
}

namespace trov::checkout {

struct CheckoutReport {
  std::optional<uint64_t> differs;  // adopt mode: paths that differ from the tip
  std::string project;              // the server's name of the project
  std::filesystem::path dir;        // as passed
  std::filesystem::path root;       // its canonical absolute form
  std::vector<std::string> view;
  uint64_t seq = 0;
  uint64_t files = 0;
};

// `paths`: values that may each hold several paths separated by ",".
client::Result<CheckoutReport> checkout(const ctx::Ctx& ctx, std::string_view server, std::string_view project,
                                        const std::filesystem::path& dir, const std::optional<std::string>& view_name,
                                        const std::vector<std::string>& paths, bool adopt);

// The effective path list of path values: split at ",", normalised, empties
// dropped, order kept.
std::vector<std::string> view_paths(const std::vector<std::string>& values);

// Another worktree of the current worktree's server and project.
client::Result<CheckoutReport> add_worktree(const ctx::Ctx& ctx, const std::filesystem::path& target,
                                            const std::optional<std::string>& view_name);

struct WorktreeListEntry {
  std::filesystem::path path;
  bool current = false;
  std::optional<worktree::WorktreeState> state;  // none when it cannot be loaded
};

struct WorktreeListing {
  std::string project;
  std::filesystem::path root;
  std::vector<WorktreeListEntry> entries;
};

client::Result<WorktreeListing> list_worktrees(const ctx::Ctx& ctx);

struct UnsyncedChangeset {
  Uuid id;
  std::string title;
};

struct RemovedWorktree {
  std::string project;
  std::filesystem::path path;
  bool missing = false;  // only the registration was dropped
  std::vector<std::string> discarded;
  std::vector<UnsyncedChangeset> unsynced;
  // Files and folders the scan does not track that were deleted (forced).
  std::vector<std::string> untracked;
};

// Refuses unrecorded edits, unsynced changesets and files the scan does not
// track unless forced; always refuses a worktree that holds another one.
client::Result<RemovedWorktree> remove_worktree(const ctx::Ctx& ctx, std::string_view target, bool force);

}  // namespace trov::checkout
