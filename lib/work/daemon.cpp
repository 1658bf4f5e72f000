#include "lib/work/daemon.h"

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "core/expected.h"
#include "lib/project.h"
#include "platform/discard.h"
#include "platform/watcher.h"
#include "lib/work/status.h"
#include "lib/work/sync.h"
#include "lib/worktree/worktree.h"

namespace trov::daemon {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSettle = std::chrono::milliseconds(1500);

// A pass that failed: what it queued is dropped, and only the failure is told.
void failed(const ctx::Ctx& ctx, const client::Error& e, PassState& state, const EventSink& sink) {
  if (error::is_offline(e)) {
    if (!state.offline) sink(Offline{});
    state.offline = true;
    return;
  }
  if (error::code(e) == "project_moved")
    if (auto followed = project::follow_move(ctx, e)) return sink(ProjectMoved{project::describe_move(*followed)});
  sink(Failed{e.display(), error::code(e)});
}

}  // namespace

void run_once(const ctx::Ctx& ctx, bool record_edits, PassState& state, const EventSink& sink,
              const UndoPoint& undo_point) {
  std::vector<DaemonEvent> queued;
  auto pass = [&]() -> client::Result<void> {
    // The lock for the whole pass; commands on the worktree wait for it,
    // and it waits for them.
    ctx::LockGuard lock = ctx::guard_lock(ctx);
    auto wt = TROV_TRY(ctx::require_worktree(ctx));
    // Looking at an older revision: left where it is.
    if (wt.state.history) return {};
    if (record_edits && wt.state.current) {
      auto st = TROV_TRY(status::status(ctx));
      if (!st.unrecorded.empty()) {
        if (undo_point) TROV_TRY(undo_point("trov daemon: record"));
        auto recorded = record::record(ctx, {});
        if (recorded) queued.push_back(Recorded{recorded->record, recorded->report});
        else queued.push_back(RecordFailed{recorded.error().display()});
      }
    }
    if (undo_point) TROV_TRY(undo_point("trov daemon: sync"));
    auto report = TROV_TRY(sync::sync_worktree(ctx));
    if (report.offline) {
      client::UserError away;
      away.code = "offline";
      away.message = "offline";
      return std::unexpected(client::Error(std::move(away)));
    }
    if (report.from_seq != report.to_seq || !report.pushed.empty()) queued.push_back(Synced{std::move(report)});
    return {};
  };
  auto outcome = pass();
  if (!outcome) return failed(ctx, outcome.error(), state, sink);
  if (state.offline) sink(Online{});
  state.offline = false;
  for (const auto& e : queued) sink(e);
}

client::Result<void> run(const ctx::Ctx& ctx, uint64_t interval, bool record_edits, bool once,
                         const EventSink& sink, const UndoPoint& undo_point) {
  std::filesystem::path root;
  {
    ctx::LockGuard lock = ctx::guard_lock(ctx);
    auto wt = TROV_TRY(ctx::require_worktree(ctx));
    root = wt.root;
  }
  PassState state;
  if (once) {
    run_once(ctx, record_edits, state, sink, undo_point);
    return {};
  }
  // Running on, each pass frees what it is done with: left for the exit,
  // every pass's worktree and records would pile up.
  platform::set_process_ends_with_command(false);
  // The worktree's own files in .trov change with every pass (its undo
  // points, its state): watched, they would keep edits from ever settling.
  auto watcher = platform::Watcher::start(root, {".trov"});
  if (!watcher) return std::unexpected(client::Error::other(watcher.error()));
  sink(Started{root.string(), interval, record_edits});

  const auto every = std::chrono::seconds(interval == 0 ? 1 : interval);
  Clock::time_point next_run = Clock::now();
  std::optional<Clock::time_point> pending;
  for (;;) {
    Clock::time_point deadline = next_run;
    if (pending) deadline = std::min(deadline, *pending + kSettle);
    switch ((*watcher)->receive_until(deadline)) {
      case platform::Watcher::Received::Notification:
        if (record_edits) pending = Clock::now();
        continue;
      case platform::Watcher::Received::Closed:
        return {};
      case platform::Watcher::Received::TimedOut:
        break;
    }
    const Clock::time_point now = Clock::now();
    bool keep_pending = false;
    if (pending && now - *pending >= kSettle) {
      run_once(ctx, record_edits, state, sink, undo_point);
    } else if (now >= next_run) {
      // Edits still coming in are recorded once they settle, not now.
      keep_pending = pending.has_value();
      run_once(ctx, record_edits && !pending, state, sink, undo_point);
    } else {
      continue;
    }
    if (!keep_pending) {
      // What the pass itself wrote is no edit of the user's (given a moment
      // to arrive from the watcher's thread).
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (*watcher)->discard();
      pending.reset();
    }
    next_run = Clock::now() + every;
  }
}

Loop& loop() {
  static Loop l = run;
  return l;
}

}  // namespace trov::daemon
