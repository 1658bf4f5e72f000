/*
 * Answers a changeset listing for one project as a given caller sees it. A query narrowed by
 * project and state fetches the rows, and a loop in memory then drops those the caller may not see
 * or did not ask for. Paging cuts that list down before contents, conflict relations, projection
 * and attestations are loaded, so the costly steps after it work on a single page of rows. The
 * requested field names decide which of those loads run, and the last loop joins the results by
 * changeset id.
 */
#include "server/land/listing.h"

#include <fmt/format.h>

#include <algorithm>

#include "server/api/changeset_info.h"
#include "server/db/changesets.h"
#include "server/db/namespaces.h"
#include "server/db/rows.h"
#include "server/db/topics.h"
#include "server/land/attestations.h"
#include "server/land/conflicts.h"
#include "server/land/hooks.h"
#include "server/land/projection.h"
#include "server/store/conn_store.h"

namespace trov::ops {

namespace {

// Caps how many ids go into one IN list, which bounds the statement's length: 900 ids become three
// queries of 400, 400 and 100.
constexpr size_t ATTESTATION_CHUNK = 400;

// With no field list, every field counts as wanted. Otherwise one matching name is enough.
bool asks_for(const ChangesetListOptions& o, std::initializer_list<std::string_view> names) {
  if (!o.fields) return true;
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return o.fields->contains(std::string(n)); });
}

}  // namespace

// An empty vector means no state filter, while nullopt means the word is unknown, so callers must
// keep the two apart.
std::optional<std::vector<ChangesetState>> states_from_word(std::string_view word) {
  if (word == "inflight") return std::vector{ChangesetState::Active, ChangesetState::Conflicted};
  if (word == "all") return std::vector<ChangesetState>{};
  auto one = parse_changeset_state(word);
  if (!one) return std::nullopt;
  return std::vector{*one};
}

// Changesets without attestations get no entry in the map, and an empty id list runs no query. Ids
// should be distinct, since one repeated in a later chunk would have its attestations appended
// twice.
db::ApiResult<std::map<Uuid, std::vector<api::Attestation>>> load_attestations(sql::Conn& conn,
                                                                               const std::vector<Uuid>& ids) {
  std::map<Uuid, std::vector<api::Attestation>> out;
  for (size_t start = 0; start < ids.size(); start += ATTESTATION_CHUNK) {
    std::string list;
    for (size_t i = start; i < std::min(ids.size(), start + ATTESTATION_CHUNK); ++i) {
      if (i > start) list += ",";
      list += "'" + ids[i].to_string() + "'";
    }
    std::string statement = fmt::format(
        "SELECT a.changeset_id, a.kind, a.passed, a.note, a.version, u.name, p.name, a.created_at, "
        "a.key_fingerprint, a.topic_id, a.id, a.details_bytes, a.details_sha256 "
        "FROM attestations a JOIN users u ON u.id = a.user_id JOIN personas p ON p.id = a.persona_id "
        "WHERE a.changeset_id IN ({}) ORDER BY a.id",
        list);
    TROV_TRY(db::api(db::for_each_row(conn, statement, {}, [&](const sql::Row& r) -> sql::DbResult<void> {
      auto id = Uuid::parse(TROV_TRY(r.get_string(0)));
      // A row whose id does not parse is skipped and the load goes on.
      if (!id) return {};
      out[*id].push_back(TROV_TRY(read_attestation_row(r, 1)));
      return {};
    })));
  }
  return out;
}

db::ApiResult<ChangesetList> list_changesets(sql::Conn& conn, const db::Caller& caller,
                                             const db::ProjectAccess& access, const ChangesetListOptions& options) {
  auto na = TROV_TRY(db::api(db::load_namespace_access(conn, access, caller)));
  std::optional<Uuid> topic;
  if (options.topic) {
    auto found = TROV_TRY(db::resolve_topic(conn, access.project_id, *options.topic));
    if (!found) return std::unexpected(db::refusal(404, "not_found", fmt::format("no topic {}", *options.topic)));
    topic = found->id;
  }
  std::string where = "WHERE c.project_id = ?1";
  if (!options.states.empty()) {
    where += " AND c.state IN (";
    for (size_t i = 0; i < options.states.size(); ++i) {
      if (i) where += ", ";
      where += "'" + std::string(changeset_state_text(options.states[i])) + "'";
    }
    where += ")";
  }
  where += " ORDER BY c.created_at, c.id";
  auto rows = TROV_TRY(db::api(db::query_changesets(conn, where, {sql::Value::integer(access.project_id)})));

  std::vector<db::ChangesetRow> kept;
  for (auto& r : rows) {
    // User id 0 never counts as an owner. Owners see their own changesets whatever their namespace
    // access, so both namespace checks below are skipped for them.
    bool own = caller.user_id != 0 && caller.user_id == r.owner_id;
    if (!own && db::namespace_access_level(na, r.namespace_) == db::NsAccess::None) continue;
    if (!own && !db::namespace_listed(na, r.namespace_)) continue;
    if (topic && r.topic_id != topic) continue;
    if (options.mine && !own) continue;
    kept.push_back(std::move(r));
  }
  ChangesetList out;
  // Counted after filtering but before paging, so it covers all matches and not just this page.
  out.total = kept.size();
  if (options.paging) {
    auto [offset, limit] = *options.paging;
    // This check keeps the erase below within range. With 10 rows, offset 8 and limit 5, the erase
    // leaves 2 and no resize is needed; offset 10 gives an empty page that still reports a total
    // of 10.
    if (offset >= kept.size()) kept.clear();
    else {
      kept.erase(kept.begin(), kept.begin() + ptrdiff_t(offset));
      if (kept.size() > limit) kept.resize(size_t(limit));
    }
  }
  if (kept.empty()) return out;

  if (options.changes || asks_for(options, {"changes", "conflicts", "files"}))
    TROV_TRY(db::api(db::load_changeset_contents(conn, kept)));

  conflicts::ConflictMaps relations;
  if (asks_for(options, {"conflicts_with", "blocked_by"})) {
    // The index is brought up to date before the maps are read from it.
    TROV_TRY(conflicts::ensure_index_committed(conn, access.project_id));
    relations = TROV_TRY(conflicts::conflict_maps(conn, access.project_id, na, caller));
  }

  if (options.changes) kept = TROV_TRY(projection::project_changesets(conn, std::move(kept)));

  std::map<Uuid, std::vector<api::Attestation>> attestations;
  if (asks_for(options, {"attestations"})) {
    std::vector<Uuid> ids;
    for (const auto& r : kept) ids.push_back(r.id);
    attestations = TROV_TRY(load_attestations(conn, ids));
  }

  for (auto& r : kept) {
    api::ChangesetInfo info = api::changeset_info_from_row(r);
    if (auto it = relations.conflicts_with.find(r.id); it != relations.conflicts_with.end())
      info.conflicts_with = it->second;
    if (auto it = relations.blocked_by.find(r.id); it != relations.blocked_by.end()) info.blocked_by = it->second;
    if (auto it = attestations.find(r.id); it != attestations.end()) info.attestations = std::move(it->second);
    if (options.changes) info.changes = r.changes;
    out.changesets.push_back(std::move(info));
  }
  return out;
}

}  // namespace trov::ops
