#include "lib/work/sync.h"

#include <fmt/format.h>

#include "core/expected.h"
#include "lib/local/changesets.h"
#include "lib/work/diff.h"
#include "lib/work/record.h"
#include "lib/worktree/worktree.h"

namespace trov::sync {

client::Result<bool> note_diverged(const local::LocalStore& store, local::LocalChangeset& record,
                                   const client::Error& push_error) {
  if (error::code(push_error) != "diverged") return false;
  uint32_t server_version = 0;
  if (const client::UserError* u = error::user_error(push_error); u && u->detail)
    if (const json::Value* sv = u->detail->find("server_version"))
      if (auto n = sv->as_u64(); n && *n <= UINT32_MAX) server_version = static_cast<uint32_t>(*n);
  record.diverged = server_version;
  TROV_TRY(local::save_changeset(store, record));
  return true;
}

client::Result<api::SyncReport> sync_worktree(const ctx::Ctx& ctx) {
  auto session = TROV_TRY(ctx::open_session(ctx));
  worktree::Worktree& wt = *session.wt;
  api::SyncReport report;
  report.from_seq = report.to_seq = wt.state.base_seq;
  report.returned_from = std::nullopt;

  // Versions recorded while the server was away go first.
  for (auto& rec : TROV_TRY(local::list_changesets(*session.store))) {
    if (!rec.dirty || rec.diverged || rec.state == "landed" || rec.state == "archived") continue;
    auto pushed = record::push_version(*session.client, *session.store, session.project, rec, false);
    if (!pushed) {
      if (error::is_offline(pushed.error())) {
        report.offline = true;
        report.notes.push_back(error::user_error(pushed.error())->message);
        return report;
      }
      // The server holds a newer version than the one these edits build on:
      // the changeset waits for `trov resolve`, and the others still go.
      if (TROV_TRY(note_diverged(*session.store, rec, pushed.error()))) {
        report.diverged.push_back(rec.id);
        continue;
      }
      return std::unexpected(std::move(pushed).error());
    }
    report.pushed.push_back({rec.id, rec.title, rec.server_version.value_or(0), rec.state});
  }

  auto tip = diff::tip_seq(*session.client, session.project);
  if (!tip) {
    if (error::is_offline(tip.error())) {
      report.offline = true;
      report.notes.push_back(error::user_error(tip.error())->message);
      return report;
    }
    return std::unexpected(std::move(tip).error());
  }
  // Moving to a newer tip needs the rebase of the applied changesets; until
  // then the worktree stays where it is and the report says so.
  if (*tip != wt.state.base_seq)
    report.notes.push_back(fmt::format(
        "the tip is at seq {}; moving this worktree there is not available in this build yet", *tip));
  return report;
}

}  // namespace trov::sync
