#include "lib/work/land.h"

#include <fmt/format.h>

#include "core/expected.h"
#include "lib/local/changesets.h"
#include "lib/work/record.h"
#include "lib/work/sync.h"
#include "lib/worktree/worktree.h"

namespace trov::land {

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
  auto store = TROV_TRY(ctx::open_store(ctx, sp.server, sp.project));
  auto client = TROV_TRY(ctx::client_for(ctx, sp.server));

  api::LandRequest request;
  request.topic = topic;
  for (const std::string& text : picked) {
    Uuid id = TROV_TRY(ctx::resolve_changeset_id(store, *client, sp.project, text));
    auto rec = TROV_TRY(local::get_changeset(store, id));
    if (rec) {
      const std::string sid = local::short_id(id);
      if (rec->diverged)
        return std::unexpected(client::Error::user(
            fmt::format("`{}` has diverged from the server", sid),
            fmt::format("`trov resolve {} --merge` (or `--mine` / `--theirs`) first", sid)));
      if (!rec->conflicts.empty())
        return std::unexpected(client::Error::user(fmt::format("`{}` has unresolved conflicts", sid),
                                                   "fix the markers and `trov record` first"));
      if (rec->dirty || !rec->server_version) TROV_TRY(record::push_version(*client, store, sp.project, *rec, false));
      request.versions.push_back(rec->server_version.value_or(0));
    } else {
      auto info = TROV_TRY(client->get_changeset_info(
          fmt::format("/projects/{}/changesets/{}", client::encode_component(sp.project), id.to_string())));
      request.versions.push_back(info.version);
    }
    request.changesets.push_back(id);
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
    sp.lock.release();
    sp.wt.reset();
    out.sync = TROV_TRY(sync::sync_worktree(ctx));
  }
  return out;
}

}  // namespace trov::land
