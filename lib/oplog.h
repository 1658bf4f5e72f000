#pragma once

// The operation log of a worktree: the undo points recorded before commands
// change the worktree (.trov/ops, one JSON entry per file, named by its id
// padded to ten digits), the entries taken back by `undo` (.trov/ops/redo),
// and undo, redo and the listing over them.
//
// Each entry holds a snapshot of the worktree as it was: its state, its
// applied-changeset map, and by object id its working files (a tree) and
// its local changeset records (blobs of their JSON), all kept in the
// worktree's local store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/hash.h"
#include "lib/error.h"
#include "lib/local_files.h"

namespace trov::ctx {
struct Ctx;
}
namespace trov::worktree {
struct Worktree;
}
namespace trov::local {
class LocalStore;
struct LocalChangeset;
struct Reachable;
}  // namespace trov::local

namespace trov::oplog {

using Entry = local_files::Entry;
using Snap = local_files::Snap;

// The undo points kept after a new one is recorded.
inline constexpr size_t MAX_ENTRIES = 100;

// ---------------------------------------------------------------- the logs

std::filesystem::path ops_dir(const std::filesystem::path& root);
std::filesystem::path redo_dir(const std::filesystem::path& root);

// (file id, path) of each entry file, by file id then path. A directory that
// cannot be opened is an empty log; names that are not <decimal>.json, and
// directories, are skipped.
client::Result<std::vector<std::pair<uint64_t, std::filesystem::path>>> list_ops(const std::filesystem::path& dir);
client::Result<Entry> read_entry(const std::filesystem::path& path);
// Writes <file id, ten digits at least>.json through a .tmp sibling.
client::Result<void> write_op(const std::filesystem::path& dir, uint64_t file_id, const Entry& entry);
// Writes the entry as the newest of the log: file id the larger of (highest
// + 1) and the entry's own id (at least 1). The id inside stays the entry's.
client::Result<void> push_op(const std::filesystem::path& dir, const Entry& entry);

// Adds to `keep` every object that the snapshots of the worktree's two logs
// name. Entries that do not read are skipped.
client::Result<void> keep_objects(const std::filesystem::path& root, const local::LocalStore& store,
                                  std::set<Hash>& keep);
// The same, the blobs of changes and the objects reached through trees and
// graphs going into `reach` (shared with the caller's other walks, so that
// what they reached already is not walked again) rather than into `keep`.
client::Result<void> keep_objects(const std::filesystem::path& root, const local::LocalStore& store,
                                  std::set<Hash>& keep, local::Reachable& reach);

// ---------------------------------------------------------------- undo points

// The worktree as it is now, its working files and records stored in the
// store (one transaction, or the caller's), the base file map too; the
// worktree's own files are not rewritten. The cache of the working files
// it stored is written before it returns, or, given `cache_writer`, by that
// thread, which the caller joins.
client::Result<Snap> take_snapshot(worktree::Worktree& wt, const local::LocalStore& store,
                                   std::jthread* cache_writer = nullptr);

// Stores, ahead of the next undo point, the texts it stores by their parts:
// every record that has not landed, and applied.json as it is on disk. A
// command that has just made those texts new to the store (the first
// record of a whole tree) stores their parts here, so that the next
// command's undo point, which finds them in the store, stores only the few
// that it changed. Nothing depends on it: a failure is only time.
void store_texts_ahead(const worktree::Worktree& wt, const local::LocalStore& store);

// An undo point written before a command runs, settled when it ends.
struct PendingUndoPoint {
  std::filesystem::path root;
  std::filesystem::path entry;  // the entry file written
  Snap before;
  std::vector<std::filesystem::path> prune;  // the oldest entries, beyond MAX_ENTRIES
  // Writes the working files' cache while the command runs; joined before
  // the point is settled (or when it goes).
  std::jthread cache_writer;
};

// Writes a new newest entry before `command` runs (durably). Outside a
// worktree: nothing, none.
client::Result<std::optional<PendingUndoPoint>> begin_undo_point(const ctx::Ctx& ctx, std::string command);
// After the command: one that failed and changed nothing leaves no undo
// point (its entry is removed, the redo log stays); otherwise the redo log
// is deleted and at most MAX_ENTRIES kept.
client::Result<void> end_undo_point(const ctx::Ctx& ctx, const PendingUndoPoint& point, bool succeeded);

// Both at once: a new newest entry, the redo log deleted, at most
// MAX_ENTRIES kept. Outside a worktree: nothing.
client::Result<void> record_undo_point(const ctx::Ctx& ctx, std::string command);

// ---------------------------------------------------------------- undo and redo

struct OpOutcome {
  uint64_t id = 0;
  std::string command;
  std::vector<std::string> notes;
};

struct OpSummary {
  uint64_t id = 0;
  std::string at;
  std::string command;
};

struct OpListing {
  std::vector<OpSummary> entries;  // newest first
  std::optional<std::string> redo;  // the command the next redo takes back
  std::vector<std::string> damaged;  // entries that do not read: the error, naming the file
};

// Errors: "not inside a trov worktree"; "nothing to undo" / "nothing to redo"
// with their hints. Nothing changes on an error before the restore.
client::Result<OpOutcome> undo(const ctx::Ctx& ctx);
client::Result<OpOutcome> redo(const ctx::Ctx& ctx);
client::Result<OpListing> list(const ctx::Ctx& ctx);

// Puts the snapshot's working files, state, applied map and records back;
// gives the notes on what had to be left as it is (landed, archived or
// pushed since). Everything the restore needs is read before the first file
// is written.
client::Result<std::vector<std::string>> restore(const ctx::Ctx& ctx, const Snap& snap);
// The snapshot's records: its inline ones, then those its record ids name.
// Error: "changeset record {} of an undo snapshot is missing".
client::Result<std::vector<local::LocalChangeset>> snapshot_records(const Snap& snap, const local::LocalStore& store);

}  // namespace trov::oplog
