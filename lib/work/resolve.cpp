#include "lib/work/resolve.h"

#include <fmt/format.h>

#include "core/expected.h"
#include "lib/work/record.h"
#include "lib/worktree/worktree.h"

namespace trov::land {

namespace {

client::Result<std::optional<local::LocalChangeset>> local_record(const local::LocalStore& store,
                                                                  std::string_view text) {
  std::optional<Uuid> id;
  if (auto whole = Uuid::parse(text)) id = *whole;
  else {
    auto ids = TROV_TRY(local::find_changeset_ids(store, text));
    if (ids.size() != 1) return std::optional<local::LocalChangeset>();
    id = ids.front();
  }
  return local::get_changeset(store, *id);
}

}  // namespace

client::Result<ResolveOutcome> resolve(const ctx::Ctx& ctx, std::string_view reference, ResolveChoice choice) {
  auto session = TROV_TRY(ctx::open_session(ctx));
  auto found = TROV_TRY(local_record(*session.store, reference));
  if (!found) return std::unexpected(client::Error::user("no local record of that changeset", "nothing to resolve"));
  local::LocalChangeset rec = std::move(*found);
  std::string sid = local::changeset_short_id(rec);
  switch (choice) {
    case ResolveChoice::Mine: {
      TROV_TRY(record::push_version(*session.client, *session.store, session.project, rec, true));
      return ResolveMine{rec, rec.server_version};
    }
    case ResolveChoice::Theirs:
      if (!rec.server_version)
        return std::unexpected(
            client::Error::user("this changeset was never on the server", "push it with `trov sync`"));
      break;
    case ResolveChoice::Merge:
      if (!rec.diverged)
        return std::unexpected(
            client::Error::user(fmt::format("`{}` has not diverged", sid), "`trov sync` pushes your edits"));
      break;
  }
  // Both need the server's version first.
  TROV_TRY(session.client->get_changeset_info(client::changeset_path(session.project, rec.id)));
  return std::unexpected(client::Error::user(
      choice == ResolveChoice::Merge ? "merging with the server's version is not available in this build yet"
                                     : "taking the server's version is not available in this build yet",
      "`trov resolve --mine` keeps your version"));
}

}  // namespace trov::land
