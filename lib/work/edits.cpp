/*
 * Changes a changeset's metadata or archives it, with the server's record and the local one kept
 * in step. Both operations begin by resolving the reference into a store, a client, an id and the
 * local record if there is one. A changeset without a server version is edited locally and then
 * pushed; others go to the server first and the local record is refreshed from its answer.
 * Archiving ends by taking the changeset out of the worktree.
 */
#include "lib/work/edits.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/expected.h"
#include "lib/api/body.h"
#include "core/json_record.h"
#include "lib/revision.h"
#include "lib/work/new.h"
#include "lib/worktree/worktree.h"
#include "lib/work/sync.h"

namespace trov::changesets {

namespace {

using api::read_body;

// What both update and archive need once a reference is resolved. An empty record means the local
// store has none for this id, which is no error: the server may still know it.
struct Target {
  std::string server;
  std::string project;
  std::unique_ptr<local::LocalStore> store;
  std::unique_ptr<client::Client> client;
  Uuid id;
  std::optional<local::LocalChangeset> record;
  bool applied = false;
};

// The changeset a reference names (an id, an id prefix, id/N), its local
// record and whether the worktree has it applied. The worktree's lock is
// released before this returns.
client::Result<Target> target(const ctx::Ctx& ctx, std::string_view reference) {
  Target t;
  // Copied out of the worktree state inside the block below, because that state goes away with sp
  // at the closing brace.
  std::vector<Uuid> applied;
  {
    auto sp = TROV_TRY(ctx::server_and_project(ctx));
    t.server = sp.server;
    t.project = sp.project;
    if (sp.wt) applied = sp.wt->state.applied;
  }
  auto spec = TROV_TRY(revision::parse(reference));
  const auto* cs = std::get_if<revision::Changeset>(&spec);
  if (!cs)
    return std::unexpected(client::Error::user(fmt::format("{} is not a changeset", reference),
                                               "name one by its id, as `trov list` shows it"));
  t.store = std::make_unique<local::LocalStore>(TROV_TRY(ctx::open_store(ctx, t.server, t.project)));
  t.client = TROV_TRY(ctx::client_for(ctx, t.server));
  t.id = TROV_TRY(ctx::resolve_changeset_id(*t.store, *t.client, t.project, cs->id));
  t.applied = std::find(applied.begin(), applied.end(), t.id) != applied.end();
  t.record = TROV_TRY(local::get_changeset(*t.store, t.id));
  return t;
}

}  // namespace

client::Result<UpdateOutcome> update(const ctx::Ctx& ctx, std::string_view reference,
                                     const api::UpdateChangeset& body) {
  Target t = TROV_TRY(target(ctx, reference));
  // No server version means the server has never accepted this changeset, so there is nothing to
  // PATCH yet and the local record is the one to change.
  if (t.record && !t.record->server_version) {
    local::LocalChangeset& r = *t.record;
    if (body.title) r.title = *body.title;
    if (body.description) r.description = *body.description;
    // Three cases: no topic in the body leaves it alone, an empty one clears it, and other text
    // replaces it.
    if (body.topic) r.topic = body.topic->empty() ? std::nullopt : std::optional<std::string>(*body.topic);
    if (body.namespace_) r.namespace_ = *body.namespace_;
    if (body.draft) r.draft = *body.draft;
    TROV_TRY(local::save_changeset(*t.store, r));
    // Sent at once when the server is there; otherwise with the next sync.
    api::SyncReport ignored;
    (void)sync::push_pending(*t.client, *t.store, t.project, std::vector<Uuid>{t.id}, ignored);
    // The local record takes no stack from the body, so a request with one goes on to the PATCH
    // below. Without one, the record is read again because the push may have changed it.
    if (!body.stack) return UpdateOutcome(TROV_TRY(local::get_changeset(*t.store, t.id)).value_or(r));
    t.record = TROV_TRY(local::get_changeset(*t.store, t.id));
  }
  json::Value b = json::to_value(body);
  auto answer = TROV_TRY(t.client->send("PATCH", client::changeset_path(t.project, t.id), &b));
  api::ChangesetInfo info = TROV_TRY(read_body<api::ChangesetInfo>(answer));
  if (t.record) {
    local::LocalChangeset& r = *t.record;
    r.title = info.title;
    r.description = info.description;
    // The topic's id is preferred over its name when the answer has both.
    r.topic = info.topic_id ? std::optional<std::string>(info.topic_id->to_string()) : info.topic;
    r.namespace_ = info.namespace_;
    TROV_TRY(local::save_changeset(*t.store, r));
  }
  return UpdateOutcome(std::move(info));
}

client::Result<UpdateOutcome> edit(const ctx::Ctx& ctx, std::string_view reference,
                                   const std::optional<std::string>& title,
                                   const std::optional<std::string>& description,
                                   const std::optional<std::string>& topic, const std::optional<std::string>& stack) {
  api::UpdateChangeset body;
  body.title = title;
  body.description = description;
  body.topic = topic;
  body.stack = stack;
  return update(ctx, reference, body);
}

client::Result<UpdateOutcome> move_to_namespace(const ctx::Ctx& ctx, std::string_view reference,
                                                std::string_view ns, bool history) {
  // Refused before anything is read or sent.
  if (!ns.empty() && ns.front() == '/') TROV_TRY(record::resolve_namespace(ctx, "", ns));
  std::string server;
  {
    auto sp = TROV_TRY(ctx::server_and_project(ctx));
    server = sp.server;
  }
  api::UpdateChangeset body;
  // The server is passed along for the resolution, which is why it is looked up first; update then
  // resolves the reference separately.
  body.namespace_ = TROV_TRY(record::resolve_namespace(ctx, server, ns));
  body.history = history;
  return update(ctx, reference, body);
}

client::Result<ArchiveOutcome> archive(const ctx::Ctx& ctx, std::string_view reference) {
  Target t = TROV_TRY(target(ctx, reference));
  json::Value empty = json::Value::object();
  auto answer = TROV_TRY(t.client->send("POST", client::changeset_path(t.project, t.id) + "/archive", &empty));
  ArchiveOutcome out;
  out.changeset = TROV_TRY(read_body<api::ChangesetInfo>(answer));
  if (t.record) {
    t.record->state = "archived";
    t.record->dirty = false;
    TROV_TRY(local::save_changeset(*t.store, *t.record));
  }
  // The client and store are let go first, since unapply_changeset is given only the context and
  // the id and works from those.
  t.client.reset();
  t.store.reset();
  if (t.applied) out.unapplied = TROV_TRY(record::unapply_changeset(ctx, t.id.to_string()));
  return out;
}

}  // namespace trov::changesets
