// The log and blame requests themselves: the context, the client, the
// worktree-relative path.

#include <chrono>

#include "core/expected.h"
#include "lib/ctx.h"
#include "lib/work/history.h"
#include "lib/worktree/worktree.h"

namespace trov::history {

namespace {

// The path argument: worktree-relative inside a worktree, as typed outside.
client::Result<std::string> sent_path(const ctx::Ctx& ctx, const ctx::ServerAndProject& sp, std::string_view arg) {
  if (sp.wt) return ctx::worktree_path(ctx, *sp.wt, arg);
  return std::string(arg);
}

}  // namespace

// The path is converted and the time bounds are parsed before `client->log`, so a mistake in
// either returns without that request.
client::Result<LogPage> log(const ctx::Ctx& ctx, const std::optional<std::string>& path, uint64_t limit,
                            const LogFilters& filters) {
  auto sp = TROV_TRY(ctx::server_and_project(ctx));
  auto client = TROV_TRY(ctx::client_for(ctx, sp.server));
  std::optional<std::string> sent;
  if (path) sent = TROV_TRY(sent_path(ctx, sp, *path));
  // Read once, so relative `since` and `until` bounds count back from the same instant. The clock
  // is finer than seconds and does not convert to sys_seconds without the floor.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto request = TROV_TRY(log_request(sp.project, sent, limit, filters, now));
  auto page = TROV_TRY(client->log(request));
  // `path` reports what was sent, which inside a worktree can differ from what was typed.
  return LogPage{.project = sp.project, .path = sent, .entries = std::move(page.entries), .total = page.total};
}

client::Result<BlameResult> blame(const ctx::Ctx& ctx, std::string_view path, std::optional<uint64_t> seq) {
  auto sp = TROV_TRY(ctx::server_and_project(ctx));
  auto client = TROV_TRY(ctx::client_for(ctx, sp.server));
  auto sent = TROV_TRY(sent_path(ctx, sp, path));
  auto lines = TROV_TRY(client->blame(blame_request(sp.project, sent, seq)));
  // `sent` may be moved only now, because the request above was built from it.
  return BlameResult{.path = std::move(sent), .lines = std::move(lines)};
}

}  // namespace trov::history
