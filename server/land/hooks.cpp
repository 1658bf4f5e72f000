#include "server/land/hooks.h"

#include "server/db/changesets.h"
#include "server/db/events.h"
#include "server/db/rows.h"

namespace trov::ops {

json::Value to_json(const TaskRef& t) {
  json::Value e = json::Value::object();
  e.set("number", t.number);
  e.set("title", t.title);
  return e;
}

}  // namespace trov::ops

namespace trov::conflicts {

db::ApiResult<void> update_edges(sql::Conn&, const Store&, int64_t, const std::vector<ops::EdgeUpdate>&,
                                 const std::vector<db::ChangesetRow>&) {
  return {};
}

db::ApiResult<bool> index_exists(sql::Conn& conn, int64_t project_id) {
  return db::api(db::exists(conn, "SELECT 1 FROM conflict_index WHERE project_id = ?1", project_id));
}

db::ApiResult<void> rebuild_index(sql::Conn& conn, const Store&, int64_t project_id) {
  TROV_TRY(db::api(conn.execute("DELETE FROM conflict_edges WHERE project_id = ?1", project_id)));
  TROV_TRY(db::api(conn.execute(
      "INSERT INTO conflict_index (project_id, built_at) VALUES (?1, ?2) ON CONFLICT DO NOTHING",
      {project_id, format_now_rfc3339()})));
  return {};
}

db::ApiResult<std::vector<std::pair<Uuid, Uuid>>> conflict_partners(sql::Conn& conn, int64_t project_id) {
  auto rows = TROV_TRY(db::api(db::query_all<std::pair<std::string, std::string>>(
      conn, "SELECT a, b FROM conflict_edges WHERE project_id = ?1", project_id,
      [](const sql::Row& r) -> sql::DbResult<std::pair<std::string, std::string>> {
        return std::pair{TROV_TRY(r.get_string(0)), TROV_TRY(r.get_string(1))};
      })));
  std::vector<std::pair<Uuid, Uuid>> out;
  for (auto& [a, b] : rows) {
    auto ua = Uuid::parse(a), ub = Uuid::parse(b);
    if (ua && ub) out.emplace_back(*ua, *ub);
  }
  return out;
}

db::ApiResult<ConflictMaps> conflict_maps(sql::Conn& conn, int64_t project_id, const db::NamespaceAccess& na,
                                          const db::Caller& caller) {
  auto partners = TROV_TRY(conflict_partners(conn, project_id));
  ConflictMaps maps;
  if (partners.empty()) return maps;
  auto rows = TROV_TRY(db::api(db::query_changesets(
      conn, "WHERE c.project_id = ?1 AND c.state IN ('active', 'conflicted')", {sql::Value::integer(project_id)})));
  std::set<Uuid> visible;
  for (const auto& r : rows)
    if (db::changeset_visible(na, caller, r.owner_id, r.namespace_)) visible.insert(r.id);
  for (const auto& [a, b] : partners) {
    if (!visible.contains(a) || !visible.contains(b)) continue;
    maps.conflicts_with[a].push_back(b);
    maps.conflicts_with[b].push_back(a);
  }
  return maps;
}

db::ApiResult<std::set<Uuid>> deferrable_changesets(sql::Conn&, const Store&, int64_t, const Hash&,
                                                    const std::vector<FileChange>&,
                                                    const std::vector<db::ChangesetRow>&) {
  return std::set<Uuid>{};
}

}  // namespace trov::conflicts

namespace trov::tasks {

db::ApiResult<std::vector<ops::TaskRef>> complete_linked_tasks(sql::Conn&, const db::Caller&, int64_t,
                                                               const std::vector<std::pair<Uuid, std::string>>&,
                                                               int64_t) {
  return std::vector<ops::TaskRef>{};
}

}  // namespace trov::tasks

namespace trov::refs {

db::ApiResult<void> record_ref_set(sql::Conn& conn, const db::Caller& caller, int64_t project_id, int64_t from,
                                   int64_t seq, const Hash& tree, bool reset, std::optional<int64_t> reset_to) {
  json::Value detail = json::Value::object();
  detail.set("name", "tip");
  detail.set("kind", "tip");
  detail.set("seq", seq);
  detail.set("from", from);
  detail.set("tree", hash::to_hex(tree));
  if (reset) {
    detail.set("reset", true);
    if (reset_to) detail.set("reset_to", *reset_to);
  }
  return db::api(db::insert_event(conn, caller, project_id, "ref.set", std::move(detail)));
}

}  // namespace trov::refs
