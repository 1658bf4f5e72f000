#pragma once

// Keeping a worktree synced in the background: what each pass of the loop
// reports, and the loop behind `trov daemon`.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "lib/api/sync.h"
#include "lib/ctx.h"
#include "lib/error.h"
#include "lib/local/changesets.h"
#include "lib/work/record.h"

namespace trov::daemon {

struct Started {
  std::string root;
  uint64_t interval = 0;  // as set
  bool record = false;
};
struct Recorded {
  local::LocalChangeset changeset;
  record::RecordReport report;
};
struct RecordFailed {
  std::string message;
};
struct Synced {
  api::SyncReport report;
};
struct Offline {};
struct Online {};
// The notice of a project that moved and was followed.
struct ProjectMoved {
  std::string notice;
};
struct Failed {
  std::string message;
  std::string code;  // "error" when the failure has none
};

using DaemonEvent = std::variant<Started, Recorded, RecordFailed, Synced, Offline, Online, ProjectMoved, Failed>;
using EventSink = std::function<void(const DaemonEvent&)>;
// Records an undo point with the given command text before a change
// ("trov daemon: record", "trov daemon: sync"); may be empty. A failure
// fails the pass: the change it was to precede does not run.
using UndoPoint = std::function<client::Result<void>(const std::string& command)>;

// Whether the server was last seen away, so that Offline and Online are
// each reported once per change.
struct PassState {
  bool offline = false;
};

// One pass: with `record` and unrecorded edits, a record (Recorded or
// RecordFailed); then a sync (Offline once while away, Online once when
// back, Synced when it moved the base revision or pushed something, Failed
// with the error's text and code otherwise).
void run_once(const ctx::Ctx& ctx, bool record, PassState& state, const EventSink& sink,
              const UndoPoint& undo_point = {});

// The loop: with `once` a single pass; otherwise Started, then a pass every
// `interval` seconds (at least one) until the process is stopped. Fails
// outside a worktree.
using Loop = std::function<client::Result<void>(const ctx::Ctx&, uint64_t interval, bool record, bool once,
                                                const EventSink& sink, const UndoPoint& undo_point)>;
client::Result<void> run(const ctx::Ctx& ctx, uint64_t interval, bool record, bool once, const EventSink& sink,
                         const UndoPoint& undo_point);

// The loop `trov daemon` runs (run unless replaced).
Loop& loop();

}  // namespace trov::daemon
