#include "lib/work/daemon.h"

#include <chrono>
#include <thread>

#include "core/expected.h"
#include "lib/work/status.h"
#include "lib/work/sync.h"
#include "lib/worktree/scan.h"
#include "lib/worktree/worktree.h"

namespace trov::daemon {

namespace {

void went_offline(PassState& state, const EventSink& sink) {
  if (!state.offline) sink(Offline{});
  state.offline = true;
}

// The worktree's files as a scan finds them; none when it cannot be read.
std::optional<FileMap> files_now(const ctx::Ctx& ctx) {
  ctx::LockGuard lock = ctx::guard_lock(ctx);
  auto wt = ctx::open_worktree(ctx);
  if (!wt || !*wt) return std::nullopt;
  auto files = worktree::scan(**wt);
  if (!files) return std::nullopt;
  return std::move(*files);
}

}  // namespace

void run_once(const ctx::Ctx& ctx, bool record_edits, PassState& state, const EventSink& sink,
              const UndoPoint& undo_point) {
  if (record_edits) {
    auto st = status::status(ctx);
    if (st && !st->unrecorded.empty()) {
      if (undo_point) undo_point("trov daemon: record");
      auto recorded = record::record(ctx, {});
      if (recorded) sink(Recorded{recorded->record, recorded->report});
      else sink(RecordFailed{recorded.error().display()});
    }
  }
  if (undo_point) undo_point("trov daemon: sync");
  auto synced = sync::sync_worktree(ctx);
  if (!synced) {
    if (error::is_offline(synced.error())) return went_offline(state, sink);
    sink(Failed{synced.error().display(), error::code(synced.error())});
    return;
  }
  if (synced->offline) return went_offline(state, sink);
  if (state.offline) sink(Online{});
  state.offline = false;
  if (synced->from_seq != synced->to_seq || !synced->pushed.empty()) sink(Synced{*synced});
}

client::Result<void> run(const ctx::Ctx& ctx, uint64_t interval, bool record_edits, bool once,
                         const EventSink& sink, const UndoPoint& undo_point) {
  std::string root;
  {
    ctx::LockGuard lock = ctx::guard_lock(ctx);
    auto wt = TROV_TRY(ctx::require_worktree(ctx));
    root = wt.root.string();
  }
  PassState state;
  if (once) {
    run_once(ctx, record_edits, state, sink, undo_point);
    return {};
  }
  sink(Started{root, interval, record_edits});
  auto wait = std::chrono::seconds(interval == 0 ? 1 : interval);
  // Without a file watcher, files count as settled when a scan finds them
  // as the previous pass left them; only then, and only when they changed
  // since the last record, are edits recorded.
  std::optional<FileMap> previous, recorded_at;
  for (;;) {
    std::optional<FileMap> now = files_now(ctx);
    bool settled = now && previous && *now == *previous && (!recorded_at || *now != *recorded_at);
    run_once(ctx, record_edits && settled, state, sink, undo_point);
    if (record_edits && settled) recorded_at = files_now(ctx);
    previous = files_now(ctx);
    std::this_thread::sleep_for(wait);
  }
}

Loop& loop() {
  static Loop l = run;
  return l;
}

}  // namespace trov::daemon
