/*
 * Takes a submitted changeset, checks it against the project and stores it as a new version
 * together with its projection onto the mainline. submit_request finds the project and calls
 * submit_changeset, which works in one transaction: graphs are prepared, the version is numbered,
 * the changes are rebased where the tip has moved, and then the version record, the projection,
 * the edges and the event follow in that order. In-flight changesets stacked on an existing one
 * are projected again in the same transaction. The land queue runs only after that, and its result
 * does not alter the answer.
 */
#include "server/land/submit.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/names.h"
#include "core/path.h"
#include "core/record_graphs.h"
#include "core/tree_walk.h"
#include "server/db/events.h"
#include "server/db/rows.h"
#include "server/land/apply.h"
#include "server/land/land.h"
#include "server/land/needs.h"
#include "server/land/projection.h"
#include "server/store/conn_store.h"
#include "server/store/records.h"
#include "server/store/transfer.h"

namespace trov::ops {

namespace {


// Judges only what the request itself shows, with no database read, so submit_changeset can call
// it before it opens the transaction.
db::ApiResult<void> check_submission(const Uuid& id, const SubmitChangeset& s) {
  auto title = s.title;
  // For an all-blank title the search gives npos, the whole copy is erased and the next test
  // refuses it. The title that gets stored is not trimmed.
  title.erase(0, title.find_first_not_of(" \t\r\n"));
  if (title.find_first_not_of(" \t\r\n") == std::string::npos)
    return std::unexpected(db::bad_request("a changeset needs a title"));
  if (s.topic && !s.topic->empty()) {
    // Bytes from 0x80 up count as printable, so UTF-8 letters pass.
    bool printable = std::all_of(s.topic->begin(), s.topic->end(), [](unsigned char c) { return c >= 0x20 && c != 0x7f; });
    if (s.topic->size() > 200 || !printable)
      return std::unexpected(db::bad_request("a topic name is 1 to 200 printable characters"));
  }
  std::set<std::string> seen, deleted;
  // Deletions are collected in a pass of their own because a rename may be listed before the
  // deletion of its source.
  for (const auto& c : s.changes)
    if (!c.new_) deleted.insert(c.path);
  for (const auto& c : s.changes) {
    if (auto ok = object::check_path(c.path); !ok) return std::unexpected(db::bad_request(ok.error().display()));
    if (!seen.insert(c.path).second) return std::unexpected(db::bad_request(fmt::format("path {} appears twice", c.path)));
    if (!c.changes_something()) return std::unexpected(db::bad_request(fmt::format("change to {} does nothing", c.path)));
    if (c.renamed_from && !deleted.contains(*c.renamed_from))
      return std::unexpected(db::bad_request(
          fmt::format("{} is renamed from {}, which this changeset does not delete", c.path, *c.renamed_from)));
  }
  if (s.after && *s.after == id) return std::unexpected(db::bad_request("a changeset cannot build on itself"));
  return {};
}

// Text that is empty or blank gives no topic, which is how an update clears one. Otherwise a topic
// that resolves is reused, and a new one is recorded in the caller's transaction, so it goes away
// if the submission is rolled back.
db::ApiResult<std::optional<Uuid>> topic_by_name_or_create(sql::Conn& conn, int64_t project_id,
                                                           const db::Caller& caller, const std::string& text) {
  std::string name = text;
  name.erase(0, name.find_first_not_of(" \t\r\n"));
  name.erase(name.find_last_not_of(" \t\r\n") + 1);
  if (name.empty()) return std::optional<Uuid>();
  auto found = TROV_TRY(db::resolve_topic(conn, project_id, name));
  if (found) return std::optional<Uuid>(found->id);
  codec::TopicSaved t;
  t.topic_id = Uuid::new_v4();
  t.name = name;
  t.user_id = caller.user_id;
  t.persona_id = caller.persona_id;
  t.created_at = format_now_rfc3339();
  TROV_TRY(db::api(sql::apply_log_record(conn, project_id, t)));
  return std::optional<Uuid>(t.topic_id);
}

// Walks down the after links and takes the first topic it meets, so the nearest changeset below
// decides. The set of seen ids ends the walk if the links form a loop.
db::ApiResult<std::optional<Uuid>> inherited_topic(sql::Conn& conn, std::optional<Uuid> after) {
  std::set<Uuid> seen;
  while (after && seen.insert(*after).second) {
    auto row = TROV_TRY(db::api(db::load_changeset(conn, *after)));
    if (!row) break;
    auto projected = TROV_TRY(projection::project_changeset(conn, std::move(*row)));
    if (projected.topic_id) return projected.topic_id;
    after = projected.after;
  }
  return std::optional<Uuid>();
}

// Works on a copy, so the caller's order is kept. check_submission refuses duplicate paths, so
// sorting by path leaves no ties.
std::vector<FileChange> sorted(std::vector<FileChange> c) {
  std::sort(c.begin(), c.end(), [](auto& a, auto& b) { return a.path < b.path; });
  return c;
}

// Tells a repeated request from a real divergence. If an edit based on version 3 was stored as
// version 4 and is sent again, it names parent 3 while the row is at 4; it counts as a repeat only
// if base, user, texts, placement and changes also match the stored version.
db::ApiResult<bool> repeats_latest_version(sql::Conn& conn, const db::Caller& caller, const db::ChangesetRow& row,
                                           const SubmitChangeset& s) {
  uint32_t v = row.version;
  std::string id = row.id.to_string();
  bool candidate = (v > 0 && s.parent_version && *s.parent_version == v - 1);
  // A first version has no parent to name. It qualifies only if no version 0 exists, since
  // otherwise the edit should have named 0 as its parent.
  if (!candidate && v == 1 && !s.parent_version) {
    bool has0 = TROV_TRY(db::api(db::exists(conn, "SELECT 1 FROM changeset_versions WHERE changeset_id = ?1 AND version = 0", id)));
    candidate = !has0;
  }
  // Version 0 is the one made without changes, so only an empty submission can repeat it.
  if (!candidate && v == 0 && !s.parent_version && s.changes.empty()) candidate = true;
  if (!candidate) return false;
  auto ver = db::api(sql::query_row(
      conn, "SELECT base_seq, user_id, content FROM changeset_versions WHERE changeset_id = ?1 AND version = ?2", {id, v},
      [](const sql::Row& r) -> sql::DbResult<std::tuple<int64_t, int64_t, Bytes>> {
        return std::tuple{TROV_TRY(r.get_i64(0)), TROV_TRY(r.get_i64(1)), TROV_TRY(r.get_blob(2))};
      }));
  // A version that can't be read counts as no repeat, and the caller then answers with the
  // divergence.
  if (!ver) return false;
  auto& [base, user, content] = *ver;
  if (base != static_cast<int64_t>(s.base_seq) || user != caller.user_id) return false;
  if (s.title != row.title || s.description != row.description || s.after != row.after) return false;
  // Fields the request leaves out are not compared. A topic may match by being empty on both
  // sides, by name, or as a prefix of the topic's id.
  if (s.topic) {
    bool same = (s.topic->empty() && !row.topic_id) || (row.topic && *s.topic == *row.topic) ||
                (row.topic_id && !s.topic->empty() && row.topic_id->to_string().starts_with(*s.topic));
    if (!same) return false;
  }
  if (s.namespace_ && *s.namespace_ != row.namespace_) return false;
  if (s.draft && *s.draft != row.draft) return false;
  auto h = hash::from_slice(std::string_view(content));
  if (!h) return false;
  auto rec = records::get_one(conn, row.project_id, *h);
  if (!rec) return std::unexpected(api::from_store_error(rec.error()));
  // The order of the changes does not matter. submit_changeset has already run record_graphs on
  // s.changes by now, as it had when the stored record was put, so both sides have been through
  // the same step.
  return sorted(s.changes) == sorted((*rec)->changes);
}

// Reads the row back inside the transaction that wrote it, so a missing row is an internal error
// and not a 404. The result is projected, as other readers see it.
db::ApiResult<db::ChangesetRow> reload(sql::Conn& conn, const Uuid& id) {
  auto row = TROV_TRY(db::api(db::load_changeset(conn, id)));
  if (!row) return std::unexpected(ApiError(500, "internal", "internal error: the changeset just written is gone"));
  return projection::project_changeset(conn, std::move(*row));
}

}  // namespace

std::optional<std::string> ready_namespace_for(const db::ProjectAccess& access, const db::NamespaceAccess& na,
                                               std::string_view ns) {
  auto rules = land_rules(access);
  if (!rules.ready_namespace || rules.ready_namespace->empty()) return std::nullopt;
  const std::string& ready = *rules.ready_namespace;
  // Only a changeset in a ~ namespace is moved. With a ready namespace of team, one in ~dev goes
  // to team, while one in team or in ops stays.
  if (ns.empty() || !ns.starts_with("~") || ns == ready) return std::nullopt;
  if (!check_namespace(ready)) return std::nullopt;
  // A ready namespace that is gone, or that the caller has no access to, leaves the changeset
  // where it is instead of failing the request.
  if (!db::namespace_exists(na, ready) || db::namespace_access_level(na, ready) == db::NsAccess::None)
    return std::nullopt;
  return ready;
}

db::ApiResult<SubmitResult> submit_changeset(sql::Conn& conn, const db::Caller& caller,
                                             const db::ProjectAccess& access, const Uuid& id, SubmitChangeset s) {
  TROV_TRY(check_submission(id, s));
  auto tx = TROV_TRY(db::api(conn.begin()));
  // Everything that can fail after begin runs in this lambda, so TROV_TRY returns to the single
  // rollback below.
  auto body = [&]() -> db::ApiResult<std::pair<SubmitResult, bool>> {
    int64_t project = access.project_id;
    cache::ConnCache cache(conn, project);
    const Store& store = cache.store();
    db::ConnObjects& objects = cache.objects();
    // All missing blobs are gathered before refusing, so one answer lists every object the client
    // still has to upload.
    std::vector<Hash> missing;
    for (const auto& c : s.changes) {
      if (!c.new_) continue;
      auto has = db::has_object(objects, project, c.new_->blob);
      if (!has) return std::unexpected(api::from_store_error(has.error()));
      if (!*has) missing.push_back(c.new_->blob);
    }
    if (!missing.empty()) {
      json::Value ids = json::Value::array();
      for (const auto& h : missing) ids.push(hash::to_hex(h));
      return std::unexpected(db::refusal(400, "bad_request",
                                         fmt::format("{} blob(s) have not been uploaded", missing.size()),
                                         "upload objects before submitting", std::move(ids)));
    }
    // A graph id from the client is kept only on the old side, and only if the project has that
    // object; a failed lookup drops it too. New graphs are cleared before record_graphs gets the
    // changes.
    for (auto& c : s.changes) {
      if (c.old && c.old->graph) {
        auto has = db::has_object(objects, project, *c.old->graph);
        if (!has || !*has) c.old->graph.reset();
      }
      if (c.new_) c.new_->graph.reset();
    }
    auto graph_conflicts = changeset::record_graphs(store, s.changes);
    if (!graph_conflicts) return std::unexpected(api::from_store_error(graph_conflicts.error()));
    auto tip = TROV_TRY(db::api(db::mainline_tip(conn, project)));
    // Has to come before the base tree is read and before the choice of projection, which both
    // take the base to be at or below the tip.
    if (static_cast<int64_t>(s.base_seq) > tip.seq)
      return std::unexpected(db::bad_request(fmt::format("base {} is ahead of tip {}", s.base_seq, tip.seq)));
    std::vector<db::ChangesetRow> series;
    auto na = TROV_TRY(db::api(db::load_namespace_access(conn, access, caller)));
    if (s.after) {
      auto after = TROV_TRY(db::api(db::load_changeset(conn, *s.after)));
      // User id 0 never counts as the owner. A changeset the caller may not see gets the same 404
      // as one that does not exist, so the answer does not reveal it.
      bool visible = after && after->project_id == project &&
                     ((caller.user_id != 0 && caller.user_id == after->owner_id) ||
                      db::namespace_access_level(na, after->namespace_) != db::NsAccess::None);
      if (!visible)
        return std::unexpected(
            db::refusal(404, "not_found", fmt::format("no changeset {} to build on", short_id(*s.after))));
      if (after->state == ChangesetState::Archived)
        return std::unexpected(db::bad_request(fmt::format("changeset {} is archived", short_id(*s.after))));
      series = TROV_TRY(load_after_chain(conn, s.after));
      // If A builds on B and B is now submitted with after set to A, the chain holds A, whose
      // after is B, and the request is refused.
      for (const auto& r : series)
        if (r.id == id || r.after == id) return std::unexpected(db::bad_request("that would make the series a cycle"));
    }
    auto base_tree = TROV_TRY(db::mainline_tree_at(conn, project, static_cast<int64_t>(s.base_seq)));
    // Only without a series must the old sides match the mainline at the base. In a series they
    // may come from a changeset below that has not landed.
    if (series.empty()) {
      object::TreeMemo memo(store);
      for (const auto& c : s.changes) {
        auto entry = memo.entry_at_path(base_tree, c.path);
        if (!entry) return std::unexpected(api::from_store_error(entry.error()));
        // Either the path is absent on both sides, or both have it with the same content.
        bool match = (!*entry && !c.old) || (*entry && c.old && (*entry)->same_content(*c.old));
        if (!match)
          return std::unexpected(db::bad_request(
              fmt::format("change to {} does not match mainline revision {}", c.path, s.base_seq),
              "run `trov sync` and record again"));
      }
    }
    auto existing = TROV_TRY(db::api(db::load_changeset(conn, id)));
    std::string now = format_now_rfc3339();
    codec::VersionAdded v;
    v.changeset_id = id;
    v.parent_version = s.parent_version;
    v.force = s.force;
    v.base_seq = s.base_seq;
    v.title = s.title;
    v.description = s.description;
    v.note = s.note;
    v.after = s.after;
    v.user_id = caller.user_id;
    v.persona_id = caller.persona_id;
    v.created_at = now;
    if (!existing) {
      std::string ns = s.namespace_ ? *s.namespace_ : personal_namespace(caller.user);
      TROV_TRY(db::check_namespace_use(na, ns));
      // Version 0 stands for a changeset with no changes yet, so the first content is version 1
      // either way.
      v.version = s.changes.empty() ? 0 : 1;
      if (s.topic && !s.topic->empty()) v.topic_id = TROV_TRY(topic_by_name_or_create(conn, project, caller, *s.topic));
      // An empty topic name on a new changeset also ends here and inherits from the series.
      if (!v.topic_id) v.topic_id = TROV_TRY(inherited_topic(conn, s.after));
      v.draft = s.draft.value_or(true);
      // A namespace the request names is kept; only the default one gives way to the ready
      // namespace.
      if (!v.draft && !s.namespace_)
        if (auto ready = ready_namespace_for(access, na, ns)) ns = *ready;
      v.namespace_ = ns;
    } else {
      const auto& row = *existing;
      bool own = caller.user_id != 0 && caller.user_id == row.owner_id;
      // Visibility is tested before write access and state, so a caller without access gets a 404
      // and learns nothing more.
      if (row.project_id != project ||
          (!own && db::namespace_access_level(na, row.namespace_) == db::NsAccess::None))
        return std::unexpected(db::refusal(404, "not_found", fmt::format("no changeset {}", id.to_string())));
      std::string s8 = short_id(id);
      bool can_code = (access.abilities & ability_bit(Ability::Code)) != 0;
      if (!can_code || (!own && db::namespace_access_level(na, row.namespace_) != db::NsAccess::Write))
        return std::unexpected(db::refusal(403, "forbidden", fmt::format("changeset {} belongs to {}", s8, row.owner),
                                           "it must be in a namespace that grants you write access"));
      std::string ns = row.namespace_;
      if (s.namespace_ && *s.namespace_ != row.namespace_) {
        if (!own)
          return std::unexpected(
              db::refusal(403, "forbidden", "only the owner can move a changeset to another namespace"));
        TROV_TRY(db::check_namespace_use(na, *s.namespace_));
        ns = *s.namespace_;
      }
      if (row.state == ChangesetState::Landed)
        return std::unexpected(db::refusal(409, "landed", fmt::format("changeset {} already landed", s8),
                                           "start a new changeset with `trov new`"));
      if (row.state == ChangesetState::Archived)
        return std::unexpected(db::refusal(409, "archived", fmt::format("changeset {} is archived", s8),
                                           "start a new changeset with `trov new`"));
      // A missing parent_version never equals the row's version, so such an edit needs force or
      // must be a repeat.
      if (!(s.parent_version == row.version) && !s.force) {
        // A repeat answers with the stored changeset and writes no new version record and no
        // event.
        if (TROV_TRY(repeats_latest_version(conn, caller, row, s))) {
          auto again = TROV_TRY(reload(conn, id));
          return std::pair{SubmitResult{std::move(again), {}}, true};
        }
        json::Value detail = json::Value::object();
        detail.set("server_version", row.version);
        detail.set("your_parent", s.parent_version ? json::Value(*s.parent_version) : json::Value());
        return std::unexpected(db::refusal(
            409, "diverged",
            fmt::format("changeset {} is at version {} on the server, but your edit is based on {}", s8, row.version,
                        s.parent_version ? std::to_string(*s.parent_version) : "nothing"),
            "resolve with `trov resolve <id> --mine` (overwrite) or `--theirs` (take the server's)", std::move(detail)));
      }
      // A topic that is left out keeps the current one, while an empty one clears it.
      if (s.topic) v.topic_id = TROV_TRY(topic_by_name_or_create(conn, project, caller, *s.topic));
      else v.topic_id = row.topic_id;
      // Counted from the server's version even under force: with the row at 4 and a forced edit
      // based on 2, the result is 5 and version 4 stays in the history.
      v.version = row.version + 1;
      v.draft = s.draft.value_or(row.draft);
      // Only the step from draft to ready moves the changeset; a later version of one that is
      // already ready stays put.
      if (row.draft && !v.draft && !s.namespace_)
        if (auto ready = ready_namespace_for(access, na, ns)) ns = *ready;
      v.namespace_ = ns;
    }
    // The changes rebased onto the tip, when they had to move and could.
    std::optional<std::vector<FileChange>> rebased;
    std::vector<Conflict> conflicts;
    // The revision the projection is stored against. With base 5 and tip 8 and no series, a clean
    // rebase gives 8, while a conflicted one keeps 5 and the changes as submitted.
    int64_t projected_onto = static_cast<int64_t>(s.base_seq);
    if (!series.empty()) {
      // A series is rebased over the changes of the changesets below it, even when the base is the
      // tip, and is stored against the tip with or without conflicts.
      auto r = TROV_TRY(rebase_onto(store, s.changes, tip.tree, after_chain_overlay(series)));
      projected_onto = tip.seq;
      if (r.conflicts.empty()) rebased = std::move(r.changes);
      else conflicts = std::move(r.conflicts);
    } else if (static_cast<int64_t>(s.base_seq) == tip.seq) {
      // Nothing has to move when the base is the tip, so the conflicts found while preparing the
      // graphs stand.
      conflicts = std::move(*graph_conflicts);
    } else {
      auto r = TROV_TRY(rebase_onto(store, s.changes, tip.tree, {}));
      if (r.conflicts.empty()) {
        rebased = std::move(r.changes);
        projected_onto = tip.seq;
      } else {
        conflicts = std::move(r.conflicts);
      }
    }
    const std::vector<FileChange>& projected = rebased ? *rebased : s.changes;
    TROV_TRY(deltify_changed_blobs(conn, project, projected));
    // Two records are put: the changes as submitted, which the version keeps, and the projected
    // ones with their conflicts, which the projection names.
    auto submitted = records::put(conn, project, s.changes, {});
    if (!submitted) return std::unexpected(api::from_store_error(submitted.error()));
    auto projected_rec = records::put(conn, project, projected, conflicts);
    if (!projected_rec) return std::unexpected(api::from_store_error(projected_rec.error()));
    v.content = *submitted;
    // Copied out because v is moved into the log record on the next line, and the projection and
    // the event still need the number.
    uint32_t version = v.version;
    TROV_TRY(db::api(sql::apply_log_record(conn, project, std::move(v))));
    // Applied after the version record, since it names the version that record adds.
    codec::ProjectionSet p;
    p.changeset_id = id;
    p.version = version;
    p.base_seq = static_cast<uint64_t>(projected_onto);
    p.content = *projected_rec;
    p.conflicted = !conflicts.empty();
    TROV_TRY(db::api(sql::apply_log_record(conn, project, std::move(p))));
    std::vector<EdgeUpdate> edges{{id, std::nullopt}};
    // A new id has nothing above it to update, because a submission can build only on a changeset
    // that is already stored.
    if (existing) {
      std::vector<Uuid> stack{id};
      std::set<Uuid> visited;
      while (!stack.empty()) {
        Uuid cur = stack.back();
        stack.pop_back();
        // Each changeset's dependents are read once, which also ends the walk if the links form a
        // loop.
        if (!visited.insert(cur).second) continue;
        // Rows as stored: each is projected from the base it was stored with.
        auto above = TROV_TRY(db::api(sql::query_all(
            conn,
            fmt::format("{} WHERE c.project_id = ?1 AND c.after = ?2 AND c.state IN ('active', 'conflicted')",
                        db::CHANGESET_SELECT),
            {project, cur.to_string()}, db::decode_row_changeset)));
        TROV_TRY(db::api(db::load_changeset_contents(conn, above)));
        for (const auto& r : above) {
          // A changeset is projected before it is pushed, so those stacked on it are handled after
          // it. project_onto_tip also gets the edges list, which is applied in one call once the
          // walk is done.
          TROV_TRY(project_onto_tip(conn, store, tip.tree, tip.seq, r, edges));
          stack.push_back(r.id);
        }
      }
    }
    TROV_TRY(conflicts::update_edges(conn, store, project, edges, {}));
    json::Value detail = json::Value::object();
    detail.set("id", id.to_string());
    detail.set("version", version);
    TROV_TRY(db::api(db::insert_event(conn, caller, project, "changeset.version", std::move(detail))));
    auto row = TROV_TRY(reload(conn, id));
    return std::pair{SubmitResult{std::move(row), {}}, false};
  };
  auto r = body();
  // A failed rollback is ignored so that the caller gets the error that caused it.
  if (!r) {
    (void)tx.rollback();
    return std::unexpected(std::move(r).error());
  }
  TROV_TRY(db::api(tx.commit()));
  return std::move(r->first);
}

// The returned row is read before the queue runs, so if the queue lands this changeset, the answer
// still shows it as it was just after the submission.
db::ApiResult<SubmitResult> submit_request(sql::Conn& conn, const db::Caller& caller, const std::string& project,
                                           const Uuid& id, SubmitChangeset submit) {
  auto access = TROV_TRY(db::project_for_ability(conn, caller, project, Ability::Code));
  auto result = TROV_TRY(submit_changeset(conn, caller, access, id, std::move(submit)));
  // As after a land: the queue runs in a savepoint of its own and its outcome
  // is dropped.
  (void)conn.attempt([&] { return process_land_queue(conn, access.project_id); });
  return result;
}

}  // namespace trov::ops
