#include "cli/oplog.h"

namespace trov::cli::oplog {

namespace {

// Until the operation log is built: outside a worktree it answers as the log
// would; inside one it says that undo is not available yet.
class Unavailable final : public OpLog {
 public:
  CommandResult<Listing> list(const Ctx& ctx) override { return fail<Listing>(ctx, "undo --list"); }
  CommandResult<OpOutcome> undo(const Ctx& ctx) override { return fail<OpOutcome>(ctx, "undo"); }
  CommandResult<OpOutcome> redo(const Ctx& ctx) override { return fail<OpOutcome>(ctx, "redo"); }
  CommandResult<void> record_undo_point(const Ctx& ctx, const std::string&) override {
    if (!find_worktree_root(ctx.dir)) return {};
    return std::unexpected(CommandError::other("the operation log is not available in this build yet"));
  }
  CommandResult<std::optional<Restored>> restored(const Ctx& ctx) override {
    if (!find_worktree_root(ctx.dir)) return std::optional<Restored>{};
    return std::unexpected(not_available("undo"));
  }

 private:
  template <class T>
  CommandResult<T> fail(const Ctx& ctx, std::string_view what) {
    if (!find_worktree_root(ctx.dir)) return std::unexpected(not_in_worktree());
    return std::unexpected(not_available(what));
  }
};

Unavailable g_unavailable;
OpLog* g_current = &g_unavailable;

}  // namespace

OpLog& current() { return *g_current; }
void install(OpLog* log) { g_current = log ? log : &g_unavailable; }

}  // namespace trov::cli::oplog
