/*
 * Reads a changeset's history from the database and writes nothing. list_versions loads each
 * version with its file changes, and interdiff needs those changes filled in to compare two
 * versions. list_projections returns the stored projection rows, and landed_changesets_on_path
 * finds landed work that touches the same files. list_versions and landed_changesets_on_path leave
 * out what the caller may not see; the other two take no caller and filter nothing.
 */
#include "server/land/versions.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/tree_walk.h"
#include "server/api/changeset_info.h"
#include "server/db/namespaces.h"
#include "server/db/rows.h"
#include "server/store/records.h"
#include "server/store/transfer.h"

namespace trov::ops {

db::ApiResult<std::vector<VersionInfo>> list_versions(sql::Conn& conn, const db::Caller& caller,
                                                      const db::ProjectAccess& access, const db::ChangesetRow& row) {
  // Filled by the row callback in step with versions. contents, ids, records and versions are
  // matched by index, so nothing may be dropped from one of them before the last loop.
  std::vector<Bytes> contents;
  auto versions = TROV_TRY(db::api(db::query_all<VersionInfo>(
      conn,
      "SELECT v.version, v.base_seq, u.name, p.name, v.created_at, v.content, v.namespace, v.note FROM "
      "changeset_versions v JOIN users u ON u.id = v.user_id JOIN personas p ON p.id = v.persona_id WHERE "
      "v.changeset_id = ?1 ORDER BY v.version",
      row.id.to_string(), [&](const sql::Row& r) -> sql::DbResult<VersionInfo> {
        VersionInfo v;
        v.version = TROV_TRY(r.get_u32(0));
        // Clamped before the cast, as -1 would turn into the largest uint64_t.
        v.base_seq = uint64_t(std::max<int64_t>(0, TROV_TRY(r.get_i64(1))));
        v.user = TROV_TRY(r.get_string(2));
        v.persona = TROV_TRY(r.get_string(3));
        v.created_at = TROV_TRY(r.get_string(4));
        contents.push_back(TROV_TRY(r.get_blob(5)));
        v.namespace_ = TROV_TRY(r.get_string(6));
        v.note = TROV_TRY(r.get_string(7));
        return v;
      })));
  std::vector<Hash> ids;
  for (const auto& c : contents) {
    auto h = hash::from_slice(std::string_view(c));
    if (!h) return std::unexpected(api::from_store_error(h.error()));
    ids.push_back(*h);
  }
  auto records = records::get_many(conn, row.project_id, ids);
  if (!records) return std::unexpected(api::from_store_error(records.error()));
  // User id 0 never counts as the owner, even if owner_id is 0 as well.
  bool own = caller.user_id != 0 && caller.user_id == row.owner_id;
  std::optional<db::NamespaceAccess> na;
  if (!own) na = TROV_TRY(db::api(db::load_namespace_access(conn, access, caller)));
  std::vector<VersionInfo> out;
  for (size_t i = 0; i < versions.size(); ++i) {
    versions[i].changes = (*records)[i]->changes;
    // na is loaded only for callers who are not the owner, and the short circuit keeps it from
    // being read when empty. Hidden versions leave gaps in the numbers returned.
    if (own || db::namespace_access_level(*na, versions[i].namespace_) != db::NsAccess::None)
      out.push_back(std::move(versions[i]));
  }
  return out;
}

// Compares what each file looks like after a with what it looks like after b, over the paths
// either one changes. A version that leaves a path alone has its base's content there. The result
// turns a's state into b's, in path order.
db::ApiResult<std::vector<FileChange>> interdiff(sql::Conn& conn, const Store& store, int64_t project_id,
                                                 const VersionInfo& a, const VersionInfo& b) {
  using Side = std::optional<FileRef>;
  std::map<std::string, Side> a_new, b_new, a_old, b_old;
  for (const auto& c : a.changes) a_new[c.path] = c.new_, a_old[c.path] = c.old;
  for (const auto& c : b.changes) b_new[c.path] = c.new_, b_old[c.path] = c.old;
  std::set<std::string> paths;
  for (const auto& [p, _] : a_new) paths.insert(p);
  for (const auto& [p, _] : b_new) paths.insert(p);
  // Keeps the base tree of each revision, so it is looked up at most once however many paths need
  // it.
  std::map<uint64_t, Hash> trees;
  object::TreeMemo memo(store);
  auto at_base = [&](uint64_t seq, const std::string& path) -> db::ApiResult<Side> {
    auto it = trees.find(seq);
    if (it == trees.end()) it = trees.emplace(seq, TROV_TRY(db::mainline_tree_at(conn, project_id, int64_t(seq)))).first;
    auto e = memo.entry_at_path(it->second, path);
    if (!e) return std::unexpected(api::from_store_error(e.error()));
    return *e;
  };
  bool same_base = a.base_seq == b.base_seq;
  std::vector<FileChange> out;
  for (const auto& path : paths) {
    Side sa, sb;
    // With a shared base, the other version's old side already is the base content, which saves a
    // tree read. If a changes a file from O to X and b leaves it alone, sa is X and sb is O,
    // giving the change X to O.
    if (a_new.contains(path)) sa = a_new[path];
    else if (same_base && b_new.contains(path)) sa = b_old[path];
    else sa = TROV_TRY(at_base(a.base_seq, path));
    if (b_new.contains(path)) sb = b_new[path];
    else if (same_base) sb = a_old[path];
    else sb = TROV_TRY(at_base(b.base_seq, path));
    // A file absent on both sides counts as equal, for example when both versions delete it.
    bool equal = (!sa && !sb) || (sa && sb && sa->same_content(*sb));
    if (equal) continue;
    FileChange c;
    c.path = path;
    c.old = sa;
    c.new_ = sb;
    out.push_back(std::move(c));
  }
  return out;
}

db::ApiResult<std::vector<ProjectionInfo>> list_projections(sql::Conn& conn, const db::ChangesetRow& row) {
  return db::api(db::query_all<ProjectionInfo>(
      conn,
      "SELECT version, at_seq, tip_seq, record, conflicted, stale_seq, created_at FROM changeset_projections WHERE "
      "changeset_id = ?1 ORDER BY created_at, tip_seq, version",
      row.id.to_string(), [](const sql::Row& r) -> sql::DbResult<ProjectionInfo> {
        ProjectionInfo p;
        p.version = TROV_TRY(r.get_u32(0));
        p.at_seq = uint64_t(std::max<int64_t>(0, TROV_TRY(r.get_i64(1))));
        p.tip_seq = uint64_t(std::max<int64_t>(0, TROV_TRY(r.get_i64(2))));
        auto rec = TROV_TRY(r.get_blob(3));
        auto h = hash::from_slice(std::string_view(rec));
        // One unreadable record hash fails the whole list, reported as a conversion error in
        // column 3.
        if (!h) return std::unexpected(sql::DbError::conversion(3, h.error().display()));
        p.record = *h;
        p.conflicted = TROV_TRY(r.get_bool(4));
        if (auto stale = TROV_TRY(r.get_opt_i64(5))) p.stale_seq = uint64_t(std::max<int64_t>(0, *stale));
        p.created_at = TROV_TRY(r.get_string(6));
        return p;
      }));
}

// Gives one inner list per entry of changeset.changes, in the same order, so callers can match
// them by index. A file with no match keeps its place with an empty list.
db::ApiResult<std::vector<std::vector<api::ChangesetInfo>>> landed_changesets_on_path(
    sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access, const db::ChangesetRow& changeset) {
  std::vector<std::vector<api::ChangesetInfo>> out;
  if (changeset.changes.empty()) return out;
  auto na = TROV_TRY(db::api(db::load_namespace_access(conn, access, caller)));
  // A path that occurs in several changes is queried once. chosen points into these rows, which
  // stay in place while other paths are added to the map.
  std::map<std::string, std::vector<db::ChangesetRow>, std::less<>> by_path;
  for (const auto& file : changeset.changes) {
    auto it = by_path.find(file.path);
    if (it == by_path.end())
      it = by_path
               .emplace(file.path,
                        TROV_TRY(db::api(db::query_changesets_with_content(
                            conn,
                            "WHERE c.project_id = ?1 AND c.state = 'landed' AND c.id != ?2 AND c.id IN (SELECT "
                            "changeset_id FROM changeset_paths WHERE project_id = ?1 AND path = ?3) ORDER BY "
                            "c.landed_seq",
                            {sql::Value::integer(changeset.project_id), sql::Value::text(changeset.id.to_string()),
                             sql::Value::text(file.path)}))))
               .first;
    auto shares_op = [&](const db::ChangesetRow& other) {
      for (const auto& c : other.changes)
        if (c.path == file.path)
          for (const auto& op : c.ops)
            if (std::find(file.ops.begin(), file.ops.end(), op) != file.ops.end()) return true;
      return false;
    };
    std::vector<const db::ChangesetRow*> chosen;
    for (const auto& r : it->second)
      if (shares_op(r)) chosen.push_back(&r);
    // When no landed changeset shares an edit, those that landed after the base are used: with
    // base_seq 10, one landed in 12 is kept and one in 8 is not. Visibility is checked afterwards,
    // so if all sharing changesets are hidden the list is empty and this fallback does not run.
    if (chosen.empty())
      for (const auto& r : it->second)
        if (r.landed_seq && *r.landed_seq > changeset.base_seq) chosen.push_back(&r);
    std::vector<api::ChangesetInfo> infos;
    for (const auto* r : chosen) {
      if (db::changeset_visible(na, caller, r->owner_id, r->namespace_)) infos.push_back(api::changeset_info_from_row(*r));
    }
    out.push_back(std::move(infos));
  }
  return out;
}

}  // namespace trov::ops
