/*
 * Carries the command line's undo, redo and undo-point calls to the client library through a
 * replaceable log object. An undo point spans two calls: record_undo_point takes the worktree lock
 * and keeps the begun point, and settle_undo_point finishes that point and lets the lock go. The
 * log in use and the deferred point are plain globals that own nothing.
 */
#include "cli/oplog.h"

#include <fmt/format.h>

#include <cstdio>

#include "cli/work/library.h"
#include "core/expected.h"
#include "lib/ctx.h"
#include "lib/local/changesets.h"
#include "lib/oplog.h"
#include "lib/worktree/worktree.h"

namespace trov::cli::oplog {

namespace {

// The worktree's operation log, kept by the client library.
class WorktreeLog final : public OpLog {
 public:
  CommandResult<Listing> list(const Ctx& ctx) override {
    ctx::Ctx lib = TROV_TRY(cmd_work::library_ctx(ctx));
    return TROV_TRY(trov::oplog::list(lib));
  }
  CommandResult<OpOutcome> undo(const Ctx& ctx) override {
    ctx::Ctx lib = TROV_TRY(cmd_work::library_ctx(ctx));
    return TROV_TRY(trov::oplog::undo(lib));
  }
  CommandResult<OpOutcome> redo(const Ctx& ctx) override {
    ctx::Ctx lib = TROV_TRY(cmd_work::library_ctx(ctx));
    return TROV_TRY(trov::oplog::redo(lib));
  }
  CommandResult<void> record_undo_point(const Ctx& ctx, const std::string& command) override {
    ctx::Ctx lib = TROV_TRY(cmd_work::library_ctx(ctx));
    // Kept in a member so that the lock outlives this call. If begin_undo_point then fails, the
    // lock stays held until settle_undo_point.
    held_ = ctx::guard_lock(lib);
    pending_ = TROV_TRY(trov::oplog::begin_undo_point(lib, command));
    return {};
  }
  CommandResult<void> settle_undo_point(const Ctx& ctx, bool succeeded) override {
    // Moving from an optional leaves it engaged, hence the reset: a second settle finds no point
    // to end.
    std::optional<trov::oplog::PendingUndoPoint> p = std::move(pending_);
    pending_.reset();
    CommandResult<void> out;
    // Joined before anything can fail below, so the writer has finished by the time the lock is
    // released.
    if (p && p->cache_writer.joinable()) p->cache_writer.join();
    if (p) {
      auto lib = cmd_work::library_ctx(ctx);
      if (!lib) out = std::unexpected(std::move(lib).error());
      else if (auto r = trov::oplog::end_undo_point(*lib, *p, succeeded); !r) out = std::unexpected(std::move(r).error());
    }
    // Reached on the error paths too, and when no point is pending.
    held_.release();
    return out;
  }
  CommandResult<std::optional<Restored>> restored(const Ctx& ctx) override {
    ctx::Ctx lib = TROV_TRY(cmd_work::library_ctx(ctx));
    auto lock = ctx::guard_lock(lib);
    auto wt = TROV_TRY(ctx::open_worktree(lib));
    if (!wt) return std::optional<Restored>{};
    local::LocalStore store = TROV_TRY(worktree::open_store(*wt));
    Restored out;
    auto records = TROV_TRY(local::list_changeset_heads(store));
    // No early exit: a dirty record counts wherever it stands in the list, while id and title come
    // from the current changeset alone.
    for (const auto& r : records) {
      if (r.dirty) out.any_dirty = true;
      if (wt->state.current && r.id == *wt->state.current) {
        out.current_short_id = local::short_id(r.id);
        out.current_title = r.title;
      }
    }
    return std::optional<Restored>(std::move(out));
  }

 private:
  ctx::LockGuard held_;
  std::optional<trov::oplog::PendingUndoPoint> pending_;
};

WorktreeLog g_worktree_log;
OpLog* g_current = &g_worktree_log;

}  // namespace

OpLog& current() { return *g_current; }
// The log is not owned and must live as long as it is installed; null brings back the worktree's
// own.
void install(OpLog* log) { g_current = log ? log : &g_worktree_log; }

void warn_undo_point(std::string_view label, const CommandError& e) {
  std::string line = fmt::format("warning: could not record an undo point for {}: {}\n", label, e.display());
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void record_or_warn(const Ctx& ctx, const std::string& command, std::string_view label) {
  if (auto r = current().record_undo_point(ctx, command); !r) warn_undo_point(label, r.error());
}

void DeferredUndoPoint::take() {
  if (taken_) return;
  // Set before recording, so a failed attempt is warned about once and not repeated.
  taken_ = true;
  record_or_warn(ctx_, command_, label_);
}

namespace {
DeferredUndoPoint* g_deferred = nullptr;
}  // namespace

DeferredUndoPoint* deferred() { return g_deferred; }
void set_deferred(DeferredUndoPoint* point) { g_deferred = point; }

}  // namespace trov::cli::oplog
