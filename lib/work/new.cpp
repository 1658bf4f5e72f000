/*
 * Creates a local changeset record, makes it current in the worktree, and then records the edits
 * into it or, when it is to stay empty, pushes it as it is. new_changeset first makes a short
 * check under the lock, then resolves and applies `after` with that lock released, and takes the
 * lock again for the record itself. The worktree is read anew each time, as it may have changed in
 * between.
 */
#include "lib/work/new.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/expected.h"
#include "core/hash.h"
#include "core/names.h"
#include "core/quote.h"
#include "lib/oplog.h"
#include "lib/work/goto.h"
#include "lib/worktree/journal.h"
#include "lib/worktree/worktree.h"

namespace trov::record {

namespace {

bool is_applied(const worktree::Worktree& wt, const Uuid& id) {
  return std::find(wt.state.applied.begin(), wt.state.applied.end(), id) != wt.state.applied.end();
}

}  // namespace

client::Result<std::string> resolve_namespace(const ctx::Ctx& ctx, std::string_view server, std::string_view ns) {
  if (!ns.empty() && ns.front() == '/')
    return std::unexpected(client::Error::user(
        fmt::format("namespace {} looks like a path: the shell expanded a leading ~", quoted(ns)),
        "quote it ('~you/design') or write personal/design for a sub-namespace of yours"));
  size_t slash = ns.find('/');
  // Without a slash, substr(0, npos) gives the whole text. For user `you`, "personal/design"
  // splits at 8 and "/design" is appended to "~you", giving "~you/design".
  std::string_view first = ns.substr(0, slash);
  if (first != "personal" && first != "private") return std::string(ns);
  // The login is needed only for the personal forms; other namespaces were returned above without
  // it.
  const ctx::ServerEntry* entry = nullptr;
  if (auto it = ctx.config.servers.find(std::string(server)); it != ctx.config.servers.end()) entry = &it->second;
  if (!entry)
    return std::unexpected(
        client::Error::user(fmt::format("not logged in to {}", server), fmt::format("run `trov login {}`", server)));
  std::string out = personal_namespace(entry->user);
  if (slash != std::string_view::npos) out += ns.substr(slash);
  return out;
}

client::Result<NewOutcome> new_changeset(const ctx::Ctx& ctx, const NewOptions& opts) {
  NewOutcome out;
  std::string server;
  {
    // Checked first, so that a worktree not at its tip is refused before any request or apply.
    ctx::LockGuard lock = ctx::guard_lock(ctx);
    worktree::Worktree wt = TROV_TRY(ctx::require_worktree(ctx));
    TROV_TRY(go_to::require_at_tip(wt.state, "start a changeset"));
    server = wt.state.server;
  }
  std::optional<std::string> ns;
  if (opts.namespace_) ns = TROV_TRY(resolve_namespace(ctx, server, *opts.namespace_));

  std::optional<Uuid> after;
  if (opts.after) {
    {
      auto session = TROV_TRY(ctx::open_session(ctx));
      after = TROV_TRY(ctx::resolve_changeset_ref(*session.client, *session.store, session.project, *opts.after)).id;
    }
    bool applied = false;
    {
      ctx::LockGuard lock = ctx::guard_lock(ctx);
      worktree::Worktree wt = TROV_TRY(ctx::require_worktree(ctx));
      applied = is_applied(wt, *after);
    }
    // The block above has ended, so the lock is free when apply_changeset runs.
    if (!applied) out.applied_after = TROV_TRY(apply_changeset(ctx, after->to_string()));
  }

  ctx::LockGuard lock = ctx::guard_lock(ctx);
  worktree::Worktree wt = TROV_TRY(ctx::require_worktree(ctx));
  local::LocalStore store = TROV_TRY(worktree::open_store(wt));

  local::LocalChangeset rec;
  rec.id = Uuid::new_v4();
  rec.title = opts.title;
  rec.description = opts.description;
  rec.topic = opts.topic;
  rec.namespace_ = ns;
  // Comes from the worktree as read after `after` was applied, not from the first check.
  rec.base_seq = wt.state.base_seq;
  rec.dirty = true;
  rec.state = "local";
  rec.updated_at = format_now_rfc3339();
  rec.after = after;
  rec.draft = !opts.ready;

  // The edits go into the record before the worktree lists it: a `new`
  // stopped part-way leaves nothing (the next command takes the record
  // back) or the whole changeset.
  TROV_TRY(worktree::begin_record_change(wt, {rec.id}));
  TROV_TRY(local::save_changeset(store, rec));
  wt.state.applied.push_back(rec.id);
  wt.state.current = rec.id;
  wt.applied[rec.id] = {};

  if (!opts.empty) {
    auto recorded = record_into(ctx, wt, store, rec.id, {}, false);
    if (!recorded) {
      // A change still open means the worktree was not saved with the new id. Once it is closed
      // the changeset is listed, and deleting its record would leave the list naming nothing.
      if (wt.change_open) {
        // Not listed yet: taken back at once.
        (void)local::delete_changeset(store, rec.id);
        worktree::close_change(wt);
      }
      return std::unexpected(std::move(recorded).error());
    }
    out.recorded = std::move(*recorded);
    // Every file's change is new to the store; the next command's undo
    // point would store them all by their parts.
    oplog::store_texts_ahead(wt, store);
  } else {
    // Saved before the push, so a failed push costs nothing locally: it ends up in the report as
    // queued or as a warning, not as an error.
    TROV_TRY(worktree::save(wt));
    auto pushed = [&]() -> client::Result<void> {
      auto client = TROV_TRY(ctx::client_for(ctx, wt.state.server));
      local::LocalChangeset copy = rec;
      TROV_TRY(push_record(*client, store, wt.state.project, copy));
      out.recorded.version = copy.server_version;
      return {};
    }();
    if (!pushed) {
      if (error::is_offline(pushed.error())) out.recorded.queued = true;
      else out.recorded.warning = pushed.error().display();
    }
  }
  // Recording or pushing may have updated the stored record, so it is read back instead of
  // returning `rec`.
  auto back = TROV_TRY(local::get_changeset(store, rec.id));
  if (!back) return std::unexpected(client::Error::other("missing changeset record"));
  out.record = std::move(*back);
  return out;
}

}  // namespace trov::record
