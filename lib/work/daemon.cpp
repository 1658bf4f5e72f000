#include "lib/work/daemon.h"

#include <chrono>
#include <thread>

#include "core/expected.h"
#include "lib/work/status.h"
#include "lib/work/sync.h"
#include "lib/worktree/worktree.h"

namespace trov::daemon {

namespace {

void went_offline(PassState& state, const EventSink& sink) {
  if (!state.offline) sink(Offline{});
  state.offline = true;
}

}  // namespace

void run_once(const ctx::Ctx& ctx, bool record_edits, PassState& state, const EventSink& sink) {
  if (record_edits) {
    auto st = status::status(ctx);
    if (st && !st->unrecorded.empty()) {
      auto recorded = record::record(ctx, {});
      if (recorded) sink(Recorded{recorded->record, recorded->report});
      else sink(RecordFailed{recorded.error().display()});
    }
  }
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
                         const EventSink& sink) {
  std::string root;
  {
    ctx::LockGuard lock = ctx::guard_lock(ctx);
    auto wt = TROV_TRY(ctx::require_worktree(ctx));
    root = wt.root.string();
  }
  PassState state;
  if (once) {
    run_once(ctx, record_edits, state, sink);
    return {};
  }
  sink(Started{root, interval, record_edits});
  auto wait = std::chrono::seconds(interval == 0 ? 1 : interval);
  for (;;) {
    run_once(ctx, record_edits, state, sink);
    std::this_thread::sleep_for(wait);
  }
}

Loop& loop() {
  static Loop l = run;
  return l;
}

}  // namespace trov::daemon
