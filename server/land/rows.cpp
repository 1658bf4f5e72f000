#include "server/land/rows.h"

#include <fmt/format.h>

#include <algorithm>

#include "server/db/namespaces.h"
#include "server/db/rows.h"
#include "server/store/conn_store.h"
#include "server/store/records.h"

namespace trov::ops {

std::string short_id(const Uuid& id) { return id.to_string().substr(0, 8); }

}  // namespace trov::ops

namespace trov::db {

namespace {

constexpr std::string_view SELECT_CHANGESETS =
    "SELECT c.id, c.project_id, c.owner_id, u.name, c.title, c.description, c.namespace, c.topic_id, t.name, "
    "c.state, c.version, c.base_seq, c.stale_seq, c.landed_seq, c.after, c.queued, c.draft, c.created_at, c.content "
    "FROM changesets c JOIN users u ON u.id = c.owner_id LEFT JOIN topics t ON t.id = c.topic_id ";

sql::DbResult<std::optional<Uuid>> opt_uuid(const sql::Row& r, size_t col) {
  auto t = TROV_TRY(r.get_opt_string(col));
  if (!t) return std::optional<Uuid>();
  auto u = Uuid::parse(*t);
  if (!u) return std::unexpected(sql::DbError::conversion(col, "not a changeset id: " + *t));
  return std::optional<Uuid>(*u);
}

sql::DbResult<ChangesetRow> decode_changeset(const sql::Row& r) {
  ChangesetRow c;
  auto id = TROV_TRY(opt_uuid(r, 0));
  if (!id) return std::unexpected(sql::DbError::conversion(0, "changeset id is NULL"));
  c.id = *id;
  c.project_id = TROV_TRY(r.get_i64(1));
  c.owner_id = TROV_TRY(r.get_i64(2));
  c.owner = TROV_TRY(r.get_string(3));
  c.title = TROV_TRY(r.get_string(4));
  c.description = TROV_TRY(r.get_string(5));
  c.namespace_ = TROV_TRY(r.get_string(6));
  c.topic_id = TROV_TRY(opt_uuid(r, 7));
  c.topic_name = TROV_TRY(r.get_opt_string(8));
  auto state = TROV_TRY(r.get_string(9));
  auto st = parse_changeset_state(state);
  if (!st) return std::unexpected(sql::DbError::conversion(9, "unknown changeset state " + state));
  c.state = *st;
  c.version = TROV_TRY(r.get_u32(10));
  c.base_seq = TROV_TRY(r.get_i64(11));
  c.stale_seq = TROV_TRY(r.get_opt_i64(12));
  c.landed_seq = TROV_TRY(r.get_opt_i64(13));
  c.after = TROV_TRY(opt_uuid(r, 14));
  c.queued = TROV_TRY(r.get_bool(15));
  c.draft = TROV_TRY(r.get_bool(16));
  c.created_at = TROV_TRY(r.get_string(17));
  auto content = TROV_TRY(r.get_opt_blob(18));
  if (content) {
    auto h = hash::from_slice(std::string_view(*content));
    if (h) c.content = *h;
  }
  return c;
}

sql::DbError records_error(const CoreError& e) { return sql::DbError::other(e.display()); }

}  // namespace

std::string placeholder_list(size_t n) {
  std::string out;
  for (size_t i = 1; i <= n; ++i) out += fmt::format("{}?{}", i == 1 ? "" : ", ", i);
  return out;
}

sql::DbResult<std::vector<ChangesetRow>> query_changesets(sql::Conn& conn, std::string_view condition,
                                                          sql::Params params) {
  return query_all<ChangesetRow>(conn, std::string(SELECT_CHANGESETS) + std::string(condition), std::move(params),
                                 decode_changeset);
}

sql::DbResult<void> load_changeset_contents(sql::Conn& conn, std::vector<ChangesetRow>& rows) {
  for (auto& row : rows) {
    if (!row.content) continue;
    auto rec = records::get_one(conn, row.project_id, *row.content);
    if (!rec) return std::unexpected(records_error(rec.error()));
    row.changes = (*rec)->changes;
    row.conflicts = (*rec)->conflicts;
  }
  return {};
}

sql::DbResult<std::vector<ChangesetRow>> query_changesets_with_content(sql::Conn& conn, std::string_view condition,
                                                                       sql::Params params) {
  auto rows = TROV_TRY(query_changesets(conn, condition, std::move(params)));
  TROV_TRY(load_changeset_contents(conn, rows));
  return rows;
}

sql::DbResult<std::vector<ChangesetRow>> load_changesets_by_ids(sql::Conn& conn, const std::vector<std::string>& ids,
                                                                std::optional<int64_t> at_seq) {
  std::vector<ChangesetRow> out;
  for (size_t start = 0; start < ids.size(); start += 100) {
    size_t end = std::min(ids.size(), start + 100);
    std::vector<sql::Value> values;
    for (size_t i = start; i < end; ++i) values.push_back(sql::Value::text(ids[i]));
    auto rows = TROV_TRY(
        query_changesets(conn, fmt::format("WHERE c.id IN ({})", placeholder_list(end - start)), std::move(values)));
    for (auto& r : rows) out.push_back(std::move(r));
  }
  for (auto& row : out) {
    if (row.state != ChangesetState::Active) continue;
    int64_t target = 0;
    if (at_seq) {
      target = *at_seq;
    } else {
      auto tip = TROV_TRY(sql::query_row(conn, "SELECT MAX(seq) FROM mainline WHERE project_id = ?1", row.project_id,
                                         sql::decode_opt_i64));
      if (!tip) continue;
      target = *tip;
    }
    if (row.base_seq >= target) continue;
    if (!row.stale_seq) {
      bool touched = TROV_TRY(exists(
          conn,
          "SELECT 1 FROM changeset_paths p JOIN mainline_changes m ON m.project_id = p.project_id AND m.path = p.path "
          "WHERE p.changeset_id = ?1 AND m.seq > ?2 AND m.seq <= ?3",
          {row.id.to_string(), row.base_seq, target}));
      if (touched) row.stale_seq = row.base_seq;
    }
    row.base_seq = target;
  }
  TROV_TRY(load_changeset_contents(conn, out));
  return out;
}

sql::DbResult<std::optional<ChangesetRow>> load_changeset(sql::Conn& conn, const Uuid& id) {
  auto rows = TROV_TRY(load_changesets_by_ids(conn, {id.to_string()}));
  if (rows.empty()) return std::optional<ChangesetRow>();
  return std::optional<ChangesetRow>(std::move(rows.front()));
}

sql::DbResult<MainlineTip> mainline_tip(sql::Conn& conn, int64_t project_id) {
  return sql::query_row(conn, "SELECT seq, tree, created_at FROM mainline WHERE project_id = ?1 ORDER BY seq DESC LIMIT 1",
                        project_id, [](const sql::Row& r) -> sql::DbResult<MainlineTip> {
                          MainlineTip t;
                          t.seq = TROV_TRY(r.get_i64(0));
                          auto b = TROV_TRY(r.get_blob(1));
                          auto h = hash::from_slice(std::string_view(b));
                          if (!h) return std::unexpected(sql::DbError::conversion(1, h.error().display()));
                          t.tree = *h;
                          t.created_at = TROV_TRY(r.get_string(2));
                          return t;
                        });
}

ApiResult<Hash> mainline_tree_at(sql::Conn& conn, int64_t project_id, int64_t seq) {
  auto b = sql::query_row(conn, "SELECT tree FROM mainline WHERE project_id = ?1 AND seq = ?2", {project_id, seq},
                          sql::decode_bytes);
  if (!b) {
    if (b.error().kind() == sql::DbError::Kind::QueryReturnedNoRows)
      return std::unexpected(refusal(404, "not_found", fmt::format("mainline has no revision {}", seq)));
    return std::unexpected(internal(std::move(b).error()));
  }
  auto h = hash::from_slice(std::string_view(*b));
  if (!h) return std::unexpected(ApiError(500, "internal", "internal error: " + h.error().display()));
  return *h;
}

ApiResult<ChangesetRow> find_changeset(sql::Conn& conn, const Caller& caller, const ProjectAccess& access,
                                       std::string_view text) {
  auto not_found = [&] {
    return refusal(404, "not_found", fmt::format("no changeset {}", text), "list changesets with `trov list`");
  };
  std::string prefix(text);
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::tolower(c); });
  if (prefix.empty() || prefix.size() > 36 ||
      !std::all_of(prefix.begin(), prefix.end(), [](char c) { return std::isxdigit((unsigned char)c) || c == '-'; }))
    return std::unexpected(bad_request(fmt::format("{} is not a changeset id", text)));
  // Only hex digits and hyphens reach the pattern, so LIKE needs no escaping.
  auto ids = api(query_all<std::string>(conn, "SELECT id FROM changesets WHERE project_id = ?1 AND id LIKE ?2",
                                        {access.project_id, prefix + "%"}, sql::decode_text));
  if (!ids) return std::unexpected(ids.error());
  auto rows = api(load_changesets_by_ids(conn, *ids));
  if (!rows) return std::unexpected(rows.error());
  auto na = api(load_namespace_access(conn, access, caller));
  if (!na) return std::unexpected(na.error());
  std::vector<ChangesetRow> visible;
  for (auto& r : *rows)
    if (changeset_visible(*na, caller, r.owner_id, r.namespace_)) visible.push_back(std::move(r));
  if (visible.empty()) return std::unexpected(not_found());
  if (visible.size() > 1) {
    auto exact = std::find_if(visible.begin(), visible.end(), [&](auto& r) { return r.id.to_string() == prefix; });
    if (exact != visible.end()) return std::move(*exact);
    return std::unexpected(refusal(400, "ambiguous", fmt::format("{} names {} changesets", text, visible.size()),
                                   "give more of the id"));
  }
  return std::move(visible.front());
}

}  // namespace trov::db
