#pragma once

// The outcome of syncing a worktree, as the commands print it and write it
// with --json.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/file_change.h"
#include "core/json.h"
#include "core/uuid.h"
#include "lib/work/status.h"

namespace trov::api {

// A changeset version the sync sent to the server.
struct PushedVersion {
  Uuid id;
  std::string title;
  uint32_t version = 0;
  std::string state;
  bool operator==(const PushedVersion&) const = default;
};

struct SyncReport {
  bool offline = false;  // the server could not be reached; nothing synced
  std::vector<PushedVersion> pushed;
  std::vector<Uuid> diverged;
  std::vector<Uuid> landed;  // removed from the applied set because they landed
  uint64_t from_seq = 0;
  uint64_t to_seq = 0;
  std::optional<uint64_t> returned_from;  // came back from a goto revision
  uint64_t files_updated = 0;
  std::vector<Conflict> conflicts;
  std::vector<Uuid> needs_resolving;
  std::vector<std::string> notes;
  uint64_t in_flight = 0;
  std::vector<Uuid> conflicting_with_applied;
  std::vector<Uuid> ready_clean_on_applied;
  uint64_t purged_objects = 0;
  std::vector<status::ConflictedChangeset> conflicted;
};

// The JSON of an in-conflict entry as status writes it: id, title, kind,
// files, unresolved, server_version, dependents, options.
json::Value serialize_in_conflict(const status::ConflictedChangeset& c);
json::Value serialize_sync_report(const SyncReport& r);

}  // namespace trov::api
