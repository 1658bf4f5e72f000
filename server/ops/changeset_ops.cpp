/*
 * Carries out requests on changesets: listing them, reading one with its versions, projections,
 * interdiffs and attestations, and editing, archiving or attesting one. The project is resolved
 * first, for reading or for change, and the access this yields then governs how the changeset is
 * looked up; attesting is handed on whole to api::attest_changeset. patch_changeset_op writes its
 * edits to title, topic, namespace or stack as log records, each followed by an event. After a
 * change the row is loaded again for the answer, since the one in hand dates from before the
 * write.
 */
#include "server/ops/changeset_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/hash.h"
#include "core/json_record.h"
#include "core/log_record.h"
#include "core/names.h"
#include "core/signed_text.h"
#include "core/states.h"
#include "server/api/attest.h"
#include "server/api/changeset_info.h"
#include "server/api/error.h"
#include "server/api/helpers.h"
#include "server/db/access.h"
#include "server/db/events.h"
#include "server/db/namespaces.h"
#include "server/db/topics.h"
#include "server/land/apply.h"
#include "server/land/attestations.h"
#include "server/land/land.h"
#include "server/land/listing.h"
#include "server/land/standing.h"
#include "server/land/versions.h"
#include "server/land/signing.h"
#include "server/store/conn_store.h"

namespace trov::changeset_ops {

namespace {

constexpr uint64_t kMaxPage = 500;
// Applies when a page is asked for without a limit. With neither given, the list is not paged at
// all.
constexpr uint64_t kDefaultPage = 50;

// A user id of 0 owns nothing, not even a row whose owner_id is 0 as well.
bool owns(const Caller& caller, const db::ChangesetRow& row) {
  return caller.user_id != 0 && caller.user_id == row.owner_id;
}

// Being closed stops a change of the draft flag and the setting of a stack in patch_changeset_op.
// The title, description, topic and namespace are not held back by it there.
bool closed(const db::ChangesetRow& row) {
  return row.state == ChangesetState::Landed || row.state == ChangesetState::Archived;
}

ApiError closed_error(const db::ChangesetRow& row) {
  return api::conflict("closed", fmt::format("changeset is {}", changeset_state_text(row.state)));
}

// The project for reading, then the changeset by its id or a prefix.
struct Target {
  ProjectAccess access;
  db::ChangesetRow row;
};
// The read role on the project is settled before the id is looked at, so the search for the
// changeset runs with an access that has already been granted.
ApiResult<Target> read_target(sql::Conn& conn, const Caller& caller, std::string_view project, std::string_view id) {
  ProjectAccess access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  db::ChangesetRow row = TROV_TRY(db::find_changeset(conn, caller, access, id));
  return Target{std::move(access), std::move(row)};
}

ApiResult<std::optional<Hash>> content_hash(sql::Conn& conn, const Uuid& id, uint32_t version) {
  return db::api(db::version_content_hash(conn, id, version));
}

// The changeset as written at the end of a change.
ApiResult<api::ChangesetInfo> reloaded(sql::Conn& conn, const Uuid& id) {
  auto row = TROV_TRY(db::changeset_with_projection(conn, id));
  // The changeset was found earlier in the same operation, so a missing row is reported as an
  // unexpected error and not as an ordinary not-found answer.
  if (!row) return std::unexpected(api::from_other_error(fmt::format("changeset {} is gone", id.to_string())));
  return api::changeset_info_from_row(*row);
}

ApiResult<void> event(sql::Conn& conn, const Caller& caller, int64_t project_id, const char* kind, json::Value detail) {
  return db::api(db::insert_event(conn, caller, project_id, kind, std::move(detail)));
}

// Takes any of the record kinds, such as ChangesetEdited or StackSet, which convert to LogRecord
// at the call.
ApiResult<void> apply(sql::Conn& conn, int64_t project_id, codec::LogRecord record) {
  return db::api(sql::apply_log_record(conn, project_id, std::move(record)));
}

// Saturates instead of wrapping: a page far past the end stays empty.
uint64_t page_offset(uint64_t size, std::optional<uint64_t> page) {
  // Pages count from 1, and page 0 is read as page 1. A size of 50 and page 3 make n 2 and the
  // offset 100.
  uint64_t n = std::max<uint64_t>(page.value_or(1), 1) - 1;
  // n is tested first because the first page makes it 0, which must not become the divisor.
  if (n != 0 && size > std::numeric_limits<uint64_t>::max() / n) return std::numeric_limits<uint64_t>::max();
  return size * n;
}

}  // namespace

// ---------------------------------------------------------------- listing

std::optional<std::set<std::string>> parse_fields_filter(const std::optional<std::string>& fields) {
  // No result means no filter, so whole objects are answered. A text that is given but empty still
  // makes a filter, one that keeps only "id". For example, " title,,state" gives id, state and
  // title: the pieces are trimmed and the empty one is dropped.
  if (!fields) return std::nullopt;
  std::set<std::string> out;
  std::string_view rest = *fields;
  while (true) {
    size_t comma = rest.find(',');
    // For the last piece `comma` is npos, and substr then takes all that is left.
    std::string_view piece = trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) out.emplace(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  out.emplace("id");
  return out;
}

// The offset and size of the page, or nothing for the whole list. A limit of 20 with page 3 gives
// {40, 20}, and page 2 alone gives {50, 50}. A limit of 0 is raised to 1 and one of 1000 is cut to
// 500 before the offset is computed, so the offset always matches the size really used.
std::optional<std::pair<uint64_t, uint64_t>> paging_window(const api::ListQuery& q) {
  if (q.limit) {
    uint64_t size = std::clamp<uint64_t>(*q.limit, 1, kMaxPage);
    return std::pair{page_offset(size, q.page), size};
  }
  if (q.page) return std::pair{page_offset(kDefaultPage, q.page), kDefaultPage};
  return std::nullopt;
}

// Filters the JSON form, not the struct, so the names in the filter are those of the JSON members.
// A name that matches no member is ignored without an error.
ApiResult<json::Value> select_changeset_fields(const api::ListQuery& q, const std::vector<api::ChangesetInfo>& list) {
  auto fields = parse_fields_filter(q.fields);
  json::Value out = json::Value::array();
  for (const api::ChangesetInfo& info : list) {
    auto value = json::parse(json::to_json(info));
    if (!value) return std::unexpected(api::from_json_error(value.error()));
    if (fields) {
      json::Object kept;
      // The kept members stay in the order of the full object, whatever order the filter named
      // them in.
      for (json::Member& m : *value->as_object())
        if (fields->contains(m.key)) kept.push_back(std::move(m));
      *value = json::Value(std::move(kept));
    }
    out.push(std::move(*value));
  }
  return out;
}

ApiResult<ChangesetListAnswer> changeset_list_answer(const api::ListQuery& q, uint64_t total,
                                                     const std::vector<api::ChangesetInfo>& list) {
  return ChangesetListAnswer{total, TROV_TRY(select_changeset_fields(q, list))};
}

ApiResult<ChangesetListAnswer> list_changesets_op(sql::Conn& conn, const Caller& caller, std::string_view project,
                                                  const api::ListQuery& q) {
  // The project is resolved ahead of both ways of listing, by ids and by state, because each of
  // them needs the access it gives.
  ProjectAccess access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  auto window = paging_window(q);
  if (q.ids) {
    // By id: each piece of the window looked up on its own; the filters do
    // not apply and a piece that finds nothing is left out.
    std::vector<std::string_view> pieces;
    std::string_view rest = *q.ids;
    while (true) {
      size_t comma = rest.find(',');
      // Empty pieces are dropped before the window is applied, so "a,,b" counts as two. Unlike
      // field names, ids are not trimmed.
      if (std::string_view piece = rest.substr(0, comma); !piece.empty()) pieces.push_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    size_t from = 0, to = pieces.size();
    if (window) {
      // Both bounds are held within the list, so the subtraction for `to` cannot wrap. With 5
      // pieces, the window {4, 3} gives 4 to 5, and {10, 3} gives 5 to 5, which is an empty page.
      from = size_t(std::min<uint64_t>(window->first, pieces.size()));
      to = from + size_t(std::min<uint64_t>(window->second, pieces.size() - from));
    }
    std::vector<api::ChangesetInfo> found;
    for (size_t i = from; i < to; ++i) {
      auto row = db::find_changeset(conn, caller, access, pieces[i]);
      if (!row) {
        // Only a 404 leaves the piece out; another error ends the whole listing.
        if (row.error().status == 404) continue;
        return std::unexpected(std::move(row).error());
      }
      api::ChangesetInfo info = api::changeset_info_from_row(*row);
      if (q.changes.value_or(false)) info.changes = row->changes;
      found.push_back(std::move(info));
    }
    // The total counts the ids asked for, before the window and including those that were not
    // found, so it can be larger than the number of changesets on all pages together.
    return changeset_list_answer(q, pieces.size(), found);
  }

  std::string word = q.state.value_or("inflight");
  auto states = ops::states_from_word(word);
  // states_from_word says only that the word is unknown, so the word is parsed once more to get
  // the text of the error. This relies on parse_changeset_state failing for each word that
  // states_from_word turns away, as its error is read without a test.
  if (!states) return std::unexpected(api::bad_request(parse_changeset_state(word).error().text()));
  ops::ChangesetListOptions options;
  options.paging = window;
  options.states = std::move(*states);
  options.topic = q.topic;
  // The listing is told which fields are wanted, but select_changeset_fields still does the actual
  // cutting when the answer is made.
  options.fields = parse_fields_filter(q.fields);
  options.mine = q.mine.value_or(false);
  options.changes = q.changes.value_or(false);
  ops::ChangesetList list = TROV_TRY(ops::list_changesets(conn, caller, access, options));
  return changeset_list_answer(q, list.total, list.changesets);
}

// ---------------------------------------------------------------- reading

ApiResult<api::ChangesetInfo> get_changeset_op(sql::Conn& conn, const Caller& caller, std::string_view project,
                                               std::string_view id, const api::ShowQuery& q) {
  // Without a version in the query, the row itself is the answer. With one, the version number,
  // base, files and changes are replaced by those of that version, while the remaining fields
  // still describe the changeset as it is now.
  auto [access, row] = TROV_TRY(read_target(conn, caller, project, id));
  api::ChangesetInfo info = api::changeset_info_from_row(row);
  info.attestations = TROV_TRY(ops::list_attestations(conn, row.id));
  uint32_t shown = q.version.value_or(row.version);
  // The hash belongs to the version shown, not necessarily the current one. It is read before that
  // version is known to exist; a missing one is refused further down.
  info.version_hash = TROV_TRY(content_hash(conn, row.id, shown));
  if (!q.version) {
    info.changes = row.changes;
    return info;
  }
  auto version = TROV_TRY(db::api(db::load_version(conn, access.project_id, row.id, shown)));
  if (!version) return std::unexpected(api::not_found(fmt::format("changeset has no version {}", shown)));
  // The lookup above judged the changeset as it stands now, but an earlier version may lie in
  // another namespace. Its own namespace is therefore checked for everyone except the owner.
  if (!owns(caller, row)) {
    auto na = TROV_TRY(db::api(db::load_namespace_access(conn, access, caller)));
    if (db::namespace_access_level(na, version->namespace_) == db::NsAccess::None)
      return std::unexpected(api::not_found(fmt::format("changeset has no version {} you can see", shown)));
  }
  info.version = shown;
  // A negative base would become a huge number as uint64_t, so it is shown as 0.
  info.base_seq = uint64_t(std::max<int64_t>(0, version->base_seq));
  info.files.clear();
  // The paths must be copied before the next statement moves the changes out of the version.
  for (const FileChange& c : version->changes) info.files.push_back(c.path);
  info.changes = std::move(version->changes);
  return info;
}

ApiResult<std::vector<api::VersionInfo>> changeset_versions_op(sql::Conn& conn, const Caller& caller,
                                                               std::string_view project, std::string_view id) {
  auto [access, row] = TROV_TRY(read_target(conn, caller, project, id));
  return ops::list_versions(conn, caller, access, row);
}

ApiResult<std::vector<api::ProjectionInfo>> changeset_projections_op(sql::Conn& conn, const Caller& caller,
                                                                     std::string_view project, std::string_view id) {
  // Access is settled here, since list_projections is not given the caller.
  auto [access, row] = TROV_TRY(read_target(conn, caller, project, id));
  return ops::list_projections(conn, row);
}

ApiResult<api::Interdiff> changeset_interdiff_op(sql::Conn& conn, const Caller& caller, std::string_view project,
                                                 std::string_view id, uint32_t from, uint32_t to) {
  auto [access, row] = TROV_TRY(read_target(conn, caller, project, id));
  auto versions = TROV_TRY(ops::list_versions(conn, caller, access, row));
  // Searches only what list_versions returned for this caller, so a version that does not exist
  // and one that was left out get the same answer.
  auto pick = [&](uint32_t n) -> ApiResult<const api::VersionInfo*> {
    for (const api::VersionInfo& v : versions)
      if (v.version == n) return &v;
    return std::unexpected(api::not_found(fmt::format("changeset has no version {} you can see", n)));
  };
  // Both pointers refer into `versions`, which must not change before the interdiff has been
  // computed. Nothing requires `from` to be the smaller number, or the two to differ.
  const api::VersionInfo* a = TROV_TRY(pick(from));
  const api::VersionInfo* b = TROV_TRY(pick(to));
  cache::ConnCache cache(conn, access.project_id);
  api::Interdiff out;
  out.id = row.id;
  out.from = from;
  out.to = to;
  out.from_base = a->base_seq;
  out.to_base = b->base_seq;
  out.changes = TROV_TRY(ops::interdiff(conn, cache.store(), access.project_id, *a, *b));
  return out;
}

ApiResult<api::AttestationText> get_changeset_attestation_op(sql::Conn& conn, const Caller& caller,
                                                             std::string_view project, std::string_view id,
                                                             int64_t n) {
  auto [access, row] = TROV_TRY(read_target(conn, caller, project, id));
  return ops::get_attestation_details(conn, row.id, n);
}

// ---------------------------------------------------------------- changing

ApiResult<api::ChangesetInfo> patch_changeset_op(sql::Conn& conn, const Caller& caller, std::string_view project,
                                                 std::string_view id, const api::UpdateChangeset& body) {
  // The body is written in up to three steps, in this order: the edit record, the draft flag and
  // the stack. A body that asks for none of them still passes the permission checks, writes
  // nothing and gets the changeset back.
  ProjectAccess access = TROV_TRY(db::project_for_change(conn, caller, project));
  auto na = TROV_TRY(db::api(db::load_namespace_access(conn, access, caller)));
  db::ChangesetRow row = TROV_TRY(db::resolve_changeset_prefix(conn, caller, access, na, id));
  bool owner = owns(caller, row);
  // Two things are needed together: the ability to change code in the project, and either
  // ownership of the changeset or write access to the namespace it is in now.
  if (!(access.abilities & ability_bit(Ability::Code)) ||
      !(owner || db::namespace_access_level(na, row.namespace_) == db::NsAccess::Write))
    return std::unexpected(api::forbidden(fmt::format("changeset belongs to {}", row.owner)));
  // A title of nothing but white space counts as empty. An absent one is not an error, since the
  // body may be about something else.
  if (body.title && trim_white_space(*body.title).empty())
    return std::unexpected(api::bad_request("title cannot be empty"));

  // The outer optional tells whether the body mentions a topic at all, and the inner one holds the
  // outcome of the lookup. Flattening them would confuse "not mentioned" with "mentioned, but no
  // topic".
  std::optional<std::optional<Uuid>> topic;
  if (body.topic) topic = TROV_TRY(db::topic_by_name_or_create(conn, access.project_id, caller, *body.topic));
  std::optional<std::string> moved_to;
  // Naming the namespace the changeset is already in is not a move: it needs no ownership and
  // leaves moved_to unset. A real move takes both the owner and the right to use the target
  // namespace.
  if (body.namespace_ && *body.namespace_ != row.namespace_) {
    if (!owner) return std::unexpected(api::forbidden("only the owner can move a changeset to another namespace"));
    TROV_TRY(db::check_namespace_use(na, *body.namespace_));
    moved_to = body.namespace_;
  }
  // Only an actual change of the flag is refused, so a closed changeset may be sent the draft
  // value it already has.
  if (body.draft && *body.draft != row.draft && closed(row)) return std::unexpected(closed_error(row));
  // Refused before anything of the body is written, so that no back end
  // keeps half of a refused update.
  if (body.stack && closed(row)) return std::unexpected(closed_error(row));

  // The condition looks at body.namespace_ and not at moved_to, so a body that only names the
  // current namespace still writes a record and an event, with no move in the record.
  if (body.title || body.description || body.topic || body.namespace_) {
    codec::ChangesetEdited e;
    e.changeset_id = row.id;
    e.title = body.title;
    e.description = body.description;
    e.topic = topic;
    e.namespace_ = moved_to;
    e.all_versions = body.history;
    e.user_id = caller.user_id;
    e.persona_id = caller.persona_id;
    e.updated_at = format_now_rfc3339();
    TROV_TRY(apply(conn, access.project_id, std::move(e)));
    json::Value detail = json::Value::object();
    detail.set("id", row.id.to_string());
    TROV_TRY(event(conn, caller, access.project_id, "changeset.update", std::move(detail)));
  }
  if (body.draft) TROV_TRY(ops::set_draft(conn, caller, access, row, *body.draft));
  if (body.stack) {
    // The label is set on the whole series that resolve_stack gives for this changeset, and both
    // the record and the event list its members.
    std::vector<Uuid> series = TROV_TRY(api::resolve_stack(conn, caller, access, na, row));
    // The label may be empty after trimming; unlike an empty title, that is not refused.
    std::string label(trim_white_space(*body.stack));
    codec::StackSet s;
    // Copied and not moved, because the event below goes through the same ids again.
    s.changesets = series;
    s.stack = label;
    s.user_id = caller.user_id;
    s.persona_id = caller.persona_id;
    s.updated_at = format_now_rfc3339();
    TROV_TRY(apply(conn, access.project_id, std::move(s)));
    json::Value ids = json::Value::array();
    for (const Uuid& u : series) ids.push(u.to_string());
    json::Value detail = json::Value::object();
    detail.set("changesets", std::move(ids));
    detail.set("description", label);
    detail.set("id", row.id.to_string());
    TROV_TRY(event(conn, caller, access.project_id, "changeset.stack", std::move(detail)));
  }
  return reloaded(conn, row.id);
}

ApiResult<api::ChangesetInfo> archive_changeset_op(sql::Conn& conn, const Caller& caller, std::string_view project,
                                                   std::string_view id) {
  ProjectAccess access = TROV_TRY(db::project_for_change(conn, caller, project));
  db::ChangesetRow row = TROV_TRY(db::find_changeset(conn, caller, access, id));
  TROV_TRY(api::require_signed_in(caller));
  // The owner acts through any token but a read-scoped one; an admin role is
  // already cut down to the token's scope.
  bool owner = owns(caller, row) && caller.scope != Role::Read;
  if (!owner && access.role != Role::Admin)
    return std::unexpected(api::forbidden("only the owner or a project admin can archive a changeset"));
  // Tested after the permission, so a caller who may not archive gets the same refusal whatever
  // the state. A changeset that is already archived is not stopped here and goes on to
  // ops::archive_changeset.
  if (row.state == ChangesetState::Landed)
    return std::unexpected(api::conflict("landed", "landed changesets cannot be archived"));
  TROV_TRY(ops::archive_changeset(conn, caller, access, row.id));
  return reloaded(conn, row.id);
}

ApiResult<api::ChangesetInfo> add_changeset_attestation_op(sql::Conn& conn, const Caller& caller,
                                                           std::string_view project, std::string_view id,
                                                           const api::AddAttestation& body) {
  return api::attest_changeset(conn, caller, project, id, body);
}

// Adds the attestations and the version hash, as get_changeset_op does, but not the list of
// changes. The hash is that of the row's current version, so the row passed in must be up to date.
ApiResult<api::ChangesetInfo> attested_changeset_answer(sql::Conn& conn, const db::ChangesetRow& row) {
  api::ChangesetInfo info = api::changeset_info_from_row(row);
  info.attestations = TROV_TRY(ops::list_attestations(conn, row.id));
  info.version_hash = TROV_TRY(content_hash(conn, row.id, row.version));
  return info;
}

void install_attestation_services() {
  // The services are given by position, so their order must follow the members of the struct:
  // signature check, land queue, answer. The functions capture nothing and so can be called long
  // after this one has returned. The queue's result is discarded, which keeps its errors from the
  // caller of that service.
  api::set_attestation_services({
      [](sql::Conn& conn, const Caller& caller, std::string_view signature, std::span<const std::string> texts) {
        return ops::verify_ssh_signature(conn, caller.user_id, caller.persona, ATTESTATION_NAMESPACE, texts,
                                         signature);
      },
      [](sql::Conn& conn, int64_t project_id) {
        (void)conn.attempt([&] { return ops::process_land_queue(conn, project_id); });
      },
      [](sql::Conn& conn, const Caller&, const ProjectAccess&, const db::ChangesetRow& row) {
        return attested_changeset_answer(conn, row);
      },
  });
}

}  // namespace trov::changeset_ops
