#include "lib/work/land.h"

#include <fmt/format.h>

#include "core/expected.h"
#include "lib/local/changesets.h"
#include "lib/revision.h"
#include "lib/work/sync.h"
#include "lib/worktree/worktree.h"

namespace trov::land {

namespace {

client::Error diverged_error(const Uuid& id) {
  const std::string sid = local::short_id(id);
  return client::Error::user(fmt::format("`{}` has diverged from the server", sid),
                             fmt::format("`trov resolve {} --merge` (or `--mine` / `--theirs`) first", sid));
}

}  // namespace

client::Result<LandOutcome> land(const ctx::Ctx& ctx, const std::vector<std::string>& ids,
                                 const std::optional<std::string>& topic) {
  auto sp = TROV_TRY(ctx::server_and_project(ctx));
  const bool in_worktree = sp.wt != nullptr;
  std::vector<std::string> picked = ids;
  if (picked.empty() && !topic) {
    if (!in_worktree)
      return std::unexpected(client::Error::user("nothing to land", "name changesets: `trov land <id>...`"));
    if (!sp.wt->state.current)
      return std::unexpected(
          client::Error::user("no current changeset", "name one: `trov land <id>` or `--topic <topic>`"));
    picked.push_back(sp.wt->state.current->to_string());
  }
  auto client = TROV_TRY(ctx::client_for(ctx, sp.server));
  // The worktree's own store (its records), else the one of the server and
  // project, for resolving references.
  auto store = TROV_TRY(in_worktree ? ctx::open_store(ctx, sp.wt->state.server, sp.wt->state.project)
                                    : ctx::open_store(ctx, sp.server, sp.project));

  api::LandRequest request;
  request.topic = topic;
  for (const std::string& text : picked) {
    auto spec = TROV_TRY(revision::parse(text));
    if (const auto* c = std::get_if<revision::Changeset>(&spec); c && c->version) {
      Uuid id = TROV_TRY(ctx::resolve_changeset_id(store, *client, sp.project, c->id));
      std::erase_if(request.versions, [&](const auto& v) { return v.first == id; });
      request.versions.emplace_back(id, *c->version);
      request.changesets.push_back(id);
    } else {
      request.changesets.push_back(TROV_TRY(ctx::resolve_changeset_ref(*client, store, sp.project, text)).id);
    }
  }

  // In a worktree: what may not land stops here, then what is recorded but
  // not sent goes first.
  if (in_worktree) {
    for (const Uuid& id : request.changesets) {
      auto rec = TROV_TRY(local::get_changeset_head(store, id));
      if (!rec) continue;
      const std::string sid = local::short_id(id);
      if (!rec->conflicts.empty())
        return std::unexpected(client::Error::user(fmt::format("`{}` has unresolved conflicts", sid),
                                                   "fix the markers and `trov record` first"));
      if (rec->diverged) return std::unexpected(diverged_error(id));
    }
    // A failure to reach the server (or of the store) stops here, and so
    // does a changeset the server holds a newer version of: landing it now
    // would land the server's version, and the sync after the land would
    // then drop these edits with the landed changeset. Other refusals of a
    // version are the land's to report.
    api::SyncReport pushed;
    TROV_TRY(sync::push_pending(*client, store, sp.project, request.changesets, pushed));
    if (!pushed.diverged.empty()) return std::unexpected(diverged_error(pushed.diverged.front()));
  }

  json::Value body = api::serialize_land_request(request);
  auto response =
      TROV_TRY(client->send("POST", fmt::format("/projects/{}/land", client::encode_component(sp.project)), &body));
  std::string why;
  auto result = api::read_land_result(response.body, &why);
  if (!result) return std::unexpected(client::Error::other("reading the land result: " + why));

  LandOutcome out;
  out.result = std::move(*result);
  if (in_worktree) {
    if (auto synced = sync::run(*client, store, *sp.wt)) out.sync = std::move(*synced);
    else out.sync_failed = synced.error().display();
  }
  return out;
}

}  // namespace trov::land
