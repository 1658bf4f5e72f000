#pragma once

// What `undo` and `redo` need of the worktree's operation log, behind one
// small interface. The log itself (snapshots in `.trov/ops`) belongs to the
// client library (lib/oplog.h); tests may install another.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/context.h"
#include "lib/oplog.h"

namespace trov::cli::oplog {

// The log's entries (newest first, each with its RFC 3339 time and the
// command line about to run), the command the next redo restores, and what
// an undo or redo did: the client library's records.
using OpSummary = trov::oplog::OpSummary;
using Listing = trov::oplog::OpListing;
using OpOutcome = trov::oplog::OpOutcome;

// The worktree as an undo or redo left it, as far as the report needs it.
struct Restored {
  std::optional<std::string> current_short_id;  // with a local record
  std::string current_title;
  bool any_dirty = false;  // a local record holds edits the server lacks
};

class OpLog {
 public:
  virtual ~OpLog() = default;
  virtual CommandResult<Listing> list(const Ctx& ctx) = 0;
  virtual CommandResult<OpOutcome> undo(const Ctx& ctx) = 0;
  virtual CommandResult<OpOutcome> redo(const Ctx& ctx) = 0;
  // Outside a worktree: nothing recorded, success. The worktree stays locked
  // until settle_undo_point, so that the command runs under the same lock.
  virtual CommandResult<void> record_undo_point(const Ctx& ctx, const std::string& command) = 0;
  // After the command: a failed one that changed nothing leaves no undo
  // point. Releases the lock taken by record_undo_point.
  virtual CommandResult<void> settle_undo_point(const Ctx& ctx, bool succeeded) { return {}; }
  // None outside a worktree.
  virtual CommandResult<std::optional<Restored>> restored(const Ctx& ctx) = 0;
};

// The log in use: the worktree's own unless another is installed.
OpLog& current();
void install(OpLog* log);

// Says on standard error that the undo point of `label` failed.
void warn_undo_point(std::string_view label, const CommandError& e);
// Records an undo point for `command` (the command line) in the log in use;
// a failure is only warned about on standard error, under the label.
void record_or_warn(const Ctx& ctx, const std::string& command, std::string_view label);

// An undo point held back until the command is about to change something:
// `record` with nothing to record changes nothing and takes none. take()
// records it the first time it is called.
class DeferredUndoPoint {
 public:
  DeferredUndoPoint(const Ctx& ctx, std::string command, std::string label)
      : ctx_(ctx), command_(std::move(command)), label_(std::move(label)) {}
  void take();

 private:
  const Ctx& ctx_;
  std::string command_;
  std::string label_;
  bool taken_ = false;
};

// The deferred undo point of the command running now, if it has one.
DeferredUndoPoint* deferred();
void set_deferred(DeferredUndoPoint* point);

}  // namespace trov::cli::oplog
