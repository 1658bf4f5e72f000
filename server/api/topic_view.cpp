/*
 * Builds the answer for one topic and works out changes to its dependencies. topic_info gathers
 * the changesets in flight, drops those the caller may not see, adds their conflicts, then folds
 * attestation rows into checks and compares these with the listed versions. Its steps build on
 * each other: the access loaded first decides visibility throughout, and `current` needs both
 * lists complete. set_topic_deps starts from the stored dependencies and returns the new list for
 * its caller to use.
 */
#include "server/api/topic_view.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/states.h"
#include "server/api/helpers.h"
#include "server/db/namespaces.h"
#include "server/land/conflicts.h"

namespace trov::api {

namespace {

ApiError no_topic(std::string_view text) {
  return with_hint(not_found(fmt::format("no topic {}", text)), "list topics with `trov topic list`");
}

struct AttestationRow {
  std::string changeset_id;
  uint32_t version = 0;
  std::string kind;
  bool passed = false;
  std::string note;
  std::string user;
  std::string persona;
  std::string created_at;
  std::optional<std::string> key_fingerprint;
  int64_t user_id = 0;
  int64_t persona_id = 0;
  int64_t id = 0;
  uint64_t details_bytes = 0;
  std::optional<std::string> details_sha256;
};

// The column numbers follow the SELECT list in topic_info, so a column added or moved there must
// change here as well. The first column that fails to read ends the decoding.
sql::DbResult<AttestationRow> decode_attestation(const sql::Row& r) {
  AttestationRow a;
  a.changeset_id = TROV_TRY(r.get_string(0));
  a.version = static_cast<uint32_t>(TROV_TRY(r.get_i64(1)));
  a.kind = TROV_TRY(r.get_string(2));
  a.passed = TROV_TRY(r.get_bool(3));
  a.note = TROV_TRY(r.get_string(4));
  a.user = TROV_TRY(r.get_string(5));
  a.persona = TROV_TRY(r.get_string(6));
  a.created_at = TROV_TRY(r.get_string(7));
  a.key_fingerprint = TROV_TRY(r.get_opt_string(8));
  a.user_id = TROV_TRY(r.get_i64(9));
  a.persona_id = TROV_TRY(r.get_i64(10));
  a.id = TROV_TRY(r.get_i64(11));
  // A negative size is raised to 0 before the cast, since -1 would otherwise become a huge
  // unsigned number.
  a.details_bytes = static_cast<uint64_t>(std::max<int64_t>(TROV_TRY(r.get_i64(12)), 0));
  a.details_sha256 = TROV_TRY(r.get_opt_string(13));
  return a;
}

// Only the number of changesets in flight goes into the answer, not which ones they are.
std::vector<TopicDep> wire_deps(const std::vector<db::TopicDep>& deps) {
  std::vector<TopicDep> out;
  for (const auto& d : deps) out.push_back(TopicDep{d.id, d.name, d.in_flight.size()});
  return out;
}

}  // namespace

std::expected<db::TopicRow, ApiError> find_topic(sql::Conn& conn, const db::ProjectAccess& project, std::string_view text) {
  auto found = TROV_TRY(db::resolve_topic(conn, project.project_id, text));
  if (!found) return std::unexpected(no_topic(text));
  return std::move(*found);
}

std::expected<TopicInfo, ApiError> topic_info(sql::Conn& conn, const db::Caller& caller,
                                              const db::ProjectAccess& project, const db::TopicRow& topic) {
  auto na = db::load_namespace_access(conn, project, caller);
  if (!na) return std::unexpected(from_db_error(na.error()));
  auto rows = db::query_changesets(
      conn, "WHERE c.project_id = ?1 AND c.topic_id = ?2 AND c.state IN ('active', 'conflicted') ORDER BY c.created_at",
      {sql::Value::integer(project.project_id), sql::Value::text(topic.id.to_string())});
  if (!rows) return std::unexpected(from_db_error(rows.error()));
  std::erase_if(*rows, [&](const db::ChangesetRow& r) {
    return !db::changeset_visible(*na, caller, r.owner_id, r.namespace_);
  });

  conflicts::ConflictView conflicts;
  // With no visible changesets the conflict work is skipped and the maps stay empty. Otherwise the
  // index is brought up before conflict_maps is asked.
  if (!rows->empty()) {
    TROV_TRY(conflicts::ensure_index_committed(conn, project.project_id));
    conflicts = TROV_TRY(conflicts::conflict_maps(conn, project.project_id, *na, caller));
  }

  TopicInfo info{topic.id, topic.name, topic.description, topic.land_together, {}, {}, {}, {}};
  for (const auto& r : *rows) {
    ChangesetRef ref{r.id, r.title, std::string(changeset_state_text(r.state)), r.owner, r.version, r.after, {}, {}};
    if (auto it = conflicts.conflicts_with.find(r.id); it != conflicts.conflicts_with.end())
      ref.conflicts_with = it->second;
    if (auto it = conflicts.blocked_by.find(r.id); it != conflicts.blocked_by.end()) ref.blocked_by = it->second;
    info.changesets.push_back(std::move(ref));
  }

  auto attestations = sql::query_all(
      conn,
      "SELECT a.changeset_id, a.version, a.kind, a.passed, a.note, u.name, p.name, a.created_at, a.key_fingerprint, "
      "a.user_id, a.persona_id, a.id, a.details_bytes, a.details_sha256 FROM attestations a "
      "JOIN users u ON u.id = a.user_id JOIN personas p ON p.id = a.persona_id WHERE a.topic_id = ?1 ORDER BY a.id",
      {topic.id.to_string()}, decode_attestation);
  if (!attestations) return std::unexpected(from_db_error(attestations.error()));
  // Remembers the verdict for each changeset, including false for one that no longer loads, so
  // several attestations of one changeset cost one lookup.
  std::map<Uuid, bool> visible;
  // The pointers stay valid because `attestations` is not changed after this. Position i here
  // matches position i in info.checks, so the two must grow together.
  std::vector<const AttestationRow*> firsts;  // the first row of each check, beside info.checks
  for (const AttestationRow& a : *attestations) {
    auto id = Uuid::parse(a.changeset_id);
    if (!id) continue;
    auto seen = visible.find(*id);
    if (seen == visible.end()) {
      auto row = db::load_changeset(conn, *id);
      if (!row) return std::unexpected(from_db_error(row.error()));
      // An owner sees their own changeset whatever the namespace says. The test for 0 keeps a
      // caller without a user id from matching an owner id of 0.
      bool v = *row && ((caller.user_id != 0 && (*row)->owner_id == caller.user_id) ||
                        db::namespace_access_level(*na, (*row)->namespace_) != db::NsAccess::None);
      seen = visible.emplace(*id, v).first;
    }
    if (!seen->second) continue;
    // Rows that agree in all of these fields count as one check over several changesets. Rows for
    // c1 version 2 and c2 version 1 with the same author, time, result and text give one check
    // listing both. The ids are compared, not the display names.
    auto same = std::find_if(firsts.begin(), firsts.end(), [&](const AttestationRow* f) {
      return f->user_id == a.user_id && f->persona_id == a.persona_id && f->details_sha256 == a.details_sha256 &&
             f->kind == a.kind && f->created_at == a.created_at && f->passed == a.passed && f->note == a.note;
    });
    if (same != firsts.end()) {
      info.checks[same - firsts.begin()].changesets.push_back(TopicVersion{*id, a.version});
      continue;
    }
    firsts.push_back(&a);
    info.checks.push_back(TopicCheck{a.kind, a.passed, a.note, a.details_bytes, TopicCheckRef{*id, a.id}, a.user,
                                     a.persona, a.created_at, a.key_fingerprint, {TopicVersion{*id, a.version}}, false});
  }
  for (TopicCheck& check : info.checks) {
    // all_of is true for an empty list, hence the separate test. With c1 at version 3 and c2 at 1,
    // a check of c1 version 2 and c2 version 1 is not current. Only the changesets in this answer
    // count.
    check.current = !info.changesets.empty() && std::ranges::all_of(info.changesets, [&](const ChangesetRef& c) {
      return std::ranges::find(check.changesets, TopicVersion{c.id, c.version}) != check.changesets.end();
    });
  }

  info.after = wire_deps(TROV_TRY(db::topic_deps_after(conn, project.project_id, topic.id)));
  info.before = wire_deps(TROV_TRY(db::topic_deps_before(conn, project.project_id, topic.id)));
  return info;
}

std::expected<std::vector<Uuid>, ApiError> set_topic_deps(sql::Conn& conn, const db::ProjectAccess& project,
                                                          const db::TopicRow& topic, const SetTopic& update) {
  std::vector<Uuid> list;
  for (const auto& d : TROV_TRY(db::topic_deps_after(conn, project.project_id, topic.id))) list.push_back(d.id);
  // Removals come before additions: [A, B] with `not_after` A and `after` C gives [B, C]. A topic
  // named in both ends up in the list, at its end.
  for (const std::string& name : update.not_after) {
    db::TopicRow other = TROV_TRY(find_topic(conn, project, name));
    std::erase(list, other.id);
  }
  for (const std::string& name : update.after) {
    db::TopicRow other = TROV_TRY(find_topic(conn, project, name));
    if (other.id == topic.id)
      return std::unexpected(bad_request(fmt::format("topic {} can't land after itself", topic.name)));
    // The new link would put `topic` after `other`, so the reverse is asked: whether `other`
    // already comes after `topic`.
    if (TROV_TRY(db::topic_comes_after(conn, project.project_id, other.id, topic.id)))
      return std::unexpected(with_hint(
          conflict("cycle", fmt::format("topic {} already lands after {}; that would be a loop", other.name, topic.name)),
          fmt::format("take that out first: `trov topic set {} --not-after {}`", short_id(other.id.to_string()),
                      short_id(topic.id.to_string()))));
    // Compared by id, so naming a topic twice, once by name and once by id, adds it once.
    if (std::ranges::find(list, other.id) == list.end()) list.push_back(other.id);
  }
  return list;
}

}  // namespace trov::api
