/*
 * Moves a project's stored trees, changes and graphs to object encoding 2 and makes the rows that
 * name them follow. migrate_project drives this on one connection: rewrite_project converts
 * objects, then references, verify_project optionally compares old with new, and only then are the
 * old objects deleted. The Reencoder passed through these steps gathers the old-to-new id map, so
 * objects are converted before the map is applied to git ids and changeset texts. migrate_server
 * opens the database for migrate_all, while migrate_unrecorded and the installed hook run the same
 * code unverified on a caller's connection.
 */
#include "server/encoding/migrate.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "core/change_cache.h"
#include "core/graph_encoding.h"
#include "core/graph_json.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "core/live_text.h"
#include "core/reencode.h"
#include "core/text_graph.h"
#include "core/tree_walk.h"
#include "server/db/migrate.h"
#include "server/db/open.h"
#include "server/db_init.h"
#include "server/land/install.h"
#include "server/store/conn_store.h"
#include "server/store/errors.h"
#include "server/store/transfer.h"

namespace trov::encoding {

namespace {

using sql::DbError;
using sql::DbResult;

DbError core_failure(const CoreError& e) { return DbError::other(e.display()); }

template <class T>
DbResult<T> core(CoreResult<T> r) {
  if (!r) return std::unexpected(core_failure(r.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

DbResult<Hash> id_of(const Bytes& bytes) { return core(hash::from_slice(bytes)); }

// Whether the table has the column (the changeset texts live in columns only
// in the schema versions before the records store took them).
DbResult<bool> has_column(sql::Conn& conn, std::string_view table, std::string_view column) {
  // Both queries count matching columns, so a table that does not exist gives 0 and false instead
  // of an error.
  std::string q = conn.is_postgres()
                      ? "SELECT COUNT(*) FROM information_schema.columns WHERE table_name = ?1 AND column_name = ?2"
                      : "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2";
  int64_t n = TROV_TRY(sql::query_row(conn, q, {table, column}, [](const sql::Row& r) { return r.get_i64(0); }));
  return n > 0;
}

// One UPDATE or DELETE of the rewrite, counted in the report.
DbResult<void> rewrite_row(sql::Conn& conn, MigrationReport& report, std::string_view q, sql::Params params) {
  // rows grows by one per statement, whatever number of rows it touched; writes that bypass this
  // function, such as the encoding_map inserts, stay out of the count.
  TROV_TRY(conn.execute(q, std::move(params)));
  ++report.rows;
  return {};
}

struct TreeRow {
  std::string key;  // seq, ref name or commit id, as text
  int64_t seq = 0;
  Hash tree;
  bool signed_ref = false;
  // For a mainline row this is the tree column itself; for a ref it is legacy_tree, which may be
  // null.
  std::optional<Bytes> legacy;
};

// Replaces old ids inside the stored changeset texts. Needs the finished id map, since an id
// converted later would stay in its old form here.
DbResult<void> rewrite_changeset_texts(sql::Conn& conn, int64_t project, const Reencoder& r,
                                       MigrationReport& report) {
  const std::map<Hash, Hash>& map = r.id_map;
  // Blobs keep their ids and so may have no map entry; the set lets collect_unmapped_ids tell them
  // from ids that name nothing stored.
  std::set<Hash> blobs;
  for (const Bytes& b : TROV_TRY(sql::query_all(conn, "SELECT hash FROM objects WHERE project_id = ?1 AND kind = 1",
                                                {project}, sql::decode_bytes)))
    blobs.insert(TROV_TRY(id_of(b)));
  // One set serves both loops, so an id named by several texts counts once in the report.
  std::set<Hash> dangling;

  struct Row {
    std::string id;
    std::string changes, conflicts;
  };
  auto rows = TROV_TRY(sql::query_all(conn, "SELECT id, changes, conflicts FROM changesets WHERE project_id = ?1",
                                      {project}, [](const sql::Row& row) -> DbResult<Row> {
                                        return Row{TROV_TRY(row.get_string(0)), TROV_TRY(row.get_string(1)),
                                                   TROV_TRY(row.get_string(2))};
                                      }));
  for (const Row& row : rows) {
    collect_unmapped_ids(row.changes, map, blobs, dangling);
    auto changes = reencode::rewrite_hex_ids(row.changes, map);
    auto conflicts = reencode::rewrite_hex_ids(row.conflicts, map);
    // An empty result means the text had nothing to replace. When just one of the two changed, the
    // other is written back as read.
    if (!changes && !conflicts) continue;
    TROV_TRY(rewrite_row(conn, report, "UPDATE changesets SET changes = ?2, conflicts = ?3 WHERE id = ?1",
                         {row.id, changes ? *changes : row.changes, conflicts ? *conflicts : row.conflicts}));
  }

  struct Version {
    std::string id;
    int64_t version = 0;
    std::string changes;
    std::optional<Bytes> legacy;
  };
  auto versions = TROV_TRY(sql::query_all(
      conn,
      "SELECT v.changeset_id, v.version, v.changes, v.legacy_hash FROM changeset_versions v JOIN changesets c ON "
      "c.id = v.changeset_id WHERE c.project_id = ?1",
      {project}, [](const sql::Row& row) -> DbResult<Version> {
        return Version{TROV_TRY(row.get_string(0)), TROV_TRY(row.get_i64(1)), TROV_TRY(row.get_string(2)),
                       TROV_TRY(row.get_opt_blob(3))};
      }));
  for (const Version& v : versions) {
    collect_unmapped_ids(v.changes, map, blobs, dangling);
    auto changes = reencode::rewrite_hex_ids(v.changes, map);
    if (!changes) continue;
    // The hash comes from the text before the rewrite, because afterwards it could no longer be
    // computed from the row. A hash already stored is kept, so a further rewrite would not replace
    // it.
    Bytes legacy = v.legacy ? *v.legacy : legacy_hash_bytes(v.changes);
    TROV_TRY(rewrite_row(conn, report,
                         "UPDATE changeset_versions SET changes = ?3, legacy_hash = ?4 WHERE changeset_id = ?1 AND "
                         "version = ?2",
                         {v.id, v.version, *changes, sql::blob(legacy)}));
  }
  report.dangling = dangling.size();
  return {};
}

// Converts objects first and rows second, and returns one pair per mainline row for
// verify_project. Each comparison of now with old leaves rows alone whose tree kept its id.
DbResult<std::vector<MainlinePair>> rewrite_project(sql::Conn& conn, int64_t project, std::string_view name,
                                                    Reencoder& r, MigrationReport& report) {
  // 1. The stored trees, changes and graphs, in id order.
  auto objects = TROV_TRY(sql::query_all(
      conn, "SELECT hash, kind FROM objects WHERE project_id = ?1 AND kind IN (2, 3, 4) ORDER BY hash", {project},
      [](const sql::Row& row) -> DbResult<std::pair<Bytes, int64_t>> {
        return std::pair{TROV_TRY(row.get_blob(0)), TROV_TRY(row.get_i64(1))};
      }));
  // The id list is read in full before the loop, so objects stored by the conversion are not
  // visited in turn.
  for (const auto& [bytes, kind] : objects) {
    ObjectKind k = TROV_TRY(core(object::kind_from_byte(uint8_t(kind))));
    Hash id = TROV_TRY(id_of(bytes));
    TROV_TRY(core(reencode::reencode_object(r, k, id)));
  }
  report.trees = r.tree_count;
  report.changes = r.change_count;
  report.graphs = r.graph_count;
  report.current = r.current_count;
  report.unconverted = r.unconvertible.size();

  auto convert = [&](const Hash& tree, const std::string& label) -> DbResult<Hash> {
    return core(convert_tree_of(r, name, tree, label));
  };

  // 2. The mainline.
  std::vector<MainlinePair> pairs;
  auto mainline = TROV_TRY(sql::query_all(conn, "SELECT seq, tree FROM mainline WHERE project_id = ?1 ORDER BY seq",
                                          {project}, [](const sql::Row& row) -> DbResult<TreeRow> {
                                            return TreeRow{{}, TROV_TRY(row.get_i64(0)), Hash{}, false,
                                                           TROV_TRY(row.get_blob(1))};
                                          }));
  for (TreeRow& m : mainline) {
    Hash old = TROV_TRY(id_of(*m.legacy));
    Hash now = TROV_TRY(convert(old, fmt::format("@{}", m.seq)));
    // Recorded even when the tree kept its id, so that verification counts each mainline row.
    pairs.push_back({old, m.seq, now});
    if (now != old)
      TROV_TRY(rewrite_row(conn, report, "UPDATE mainline SET tree = ?3 WHERE project_id = ?1 AND seq = ?2",
                           {project, m.seq, now}));
  }

  // 3. Refs; a signed one keeps the tree its signature covers.
  auto refs = TROV_TRY(sql::query_all(
      conn, "SELECT name, tree, signature IS NOT NULL, legacy_tree FROM refs WHERE project_id = ?1", {project},
      [](const sql::Row& row) -> DbResult<std::pair<TreeRow, Bytes>> {
        TreeRow t;
        t.key = TROV_TRY(row.get_string(0));
        Bytes tree = TROV_TRY(row.get_blob(1));
        t.signed_ref = TROV_TRY(row.get_bool(2));
        t.legacy = TROV_TRY(row.get_opt_blob(3));
        return std::pair{std::move(t), std::move(tree)};
      }));
  for (auto& [ref, tree] : refs) {
    Hash old = TROV_TRY(id_of(tree));
    Hash now = TROV_TRY(convert(old, "ref " + ref.key));
    if (now == old) continue;
    // An existing legacy_tree wins. Otherwise a signed ref saves its old tree and an unsigned one
    // gets null: a signed ref moving from tree A to B with no legacy_tree ends with tree B and
    // legacy_tree A.
    sql::Value legacy = ref.legacy ? sql::blob(*ref.legacy) : ref.signed_ref ? sql::blob(old) : sql::Value::null();
    TROV_TRY(rewrite_row(conn, report,
                         "UPDATE refs SET tree = ?3, legacy_tree = ?4 WHERE project_id = ?1 AND name = ?2",
                         {project, ref.key, now, legacy}));
  }

  // 4. Imported git commits.
  auto merged = TROV_TRY(sql::query_all(conn, "SELECT commit_id, tree FROM git_merged WHERE project_id = ?1",
                                        {project}, [](const sql::Row& row) -> DbResult<std::pair<std::string, Bytes>> {
                                          return std::pair{TROV_TRY(row.get_string(0)), TROV_TRY(row.get_blob(1))};
                                        }));
  for (const auto& [commit, tree] : merged) {
    Hash old = TROV_TRY(id_of(tree));
    Hash now = TROV_TRY(convert(old, "git commit " + commit));
    if (now != old)
      TROV_TRY(rewrite_row(conn, report, "UPDATE git_merged SET tree = ?3 WHERE project_id = ?1 AND commit_id = ?2",
                           {project, commit, now}));
  }

  // 5. Git object ids.
  const std::map<Hash, Hash> map = r.id_map;
  std::set<Hash> shas;
  for (const Bytes& b :
       TROV_TRY(sql::query_all(conn, "SELECT hash FROM git_shas WHERE project_id = ?1", {project}, sql::decode_bytes)))
    shas.insert(TROV_TRY(id_of(b)));
  // When the new id already has a row, the old row is deleted, since an update would leave the
  // project with the same hash twice. With A mapped to B, rows A and B shrink to B, while a lone A
  // becomes B.
  for (const Hash& old : shas) {
    auto it = map.find(old);
    if (it == map.end() || it->second == old) continue;
    if (shas.contains(it->second))
      TROV_TRY(rewrite_row(conn, report, "DELETE FROM git_shas WHERE project_id = ?1 AND hash = ?2", {project, old}));
    else
      TROV_TRY(rewrite_row(conn, report, "UPDATE git_shas SET hash = ?3 WHERE project_id = ?1 AND hash = ?2",
                           {project, old, it->second}));
  }

  // 6. Changeset texts, where this schema still keeps them in columns.
  if (TROV_TRY(has_column(conn, "changesets", "changes"))) TROV_TRY(rewrite_changeset_texts(conn, project, r, report));
  return pairs;
}

Hash mapped(const std::map<Hash, Hash>& map, const Hash& id) {
  auto it = map.find(id);
  return it == map.end() ? id : it->second;
}

// Reads old and new objects side by side, so it has to run before migrate_project deletes the old
// ones. The first difference in a mainline tree ends it with an error, which also ends the
// migration of the project.
DbResult<void> verify_project(const Store& store, std::string_view name, const Reencoder& r,
                              const std::vector<MainlinePair>& pairs, MigrationReport& report) {
  const std::map<Hash, Hash>& map = r.id_map;
  std::set<std::pair<Hash, Hash>> checked;
  std::set<Hash> mainline_graphs;
  for (const MainlinePair& p : pairs) {
    // Several mainline rows can hold the same pair of trees; one compared before counts as
    // verified without loading its files again.
    if (!checked.insert({p.old_tree, p.new_tree}).second) {
      ++report.verified_seqs;
      continue;
    }
    FileMap before = TROV_TRY(core(object::list_files(store, p.old_tree, {})));
    FileMap after = TROV_TRY(core(object::list_files(store, p.new_tree, {})));
    if (before.size() != after.size())
      return std::unexpected(DbError::other(fmt::format("{}: @{} has {} files after the migration, {} before", name,
                                                        p.seq, after.size(), before.size())));
    // Only a is tested against its end; the equal sizes checked above keep b in range. File
    // entries must match in path, blob, exec and link, while a graph must equal the mapped form of
    // the old one, since its id is expected to change.
    for (auto a = before.begin(), b = after.begin(); a != before.end(); ++a, ++b) {
      const FileRef &o = a->second, &n = b->second;
      bool same = a->first == b->first && o.blob == n.blob && o.exec == n.exec && o.link == n.link &&
                  o.graph.has_value() == n.graph.has_value() && (!o.graph || mapped(map, *o.graph) == *n.graph);
      if (!same)
        return std::unexpected(
            DbError::other(fmt::format("{}: @{} changes {} in the migration", name, p.seq, a->first)));
      if (n.graph) mainline_graphs.insert(*n.graph);
    }
    ++report.verified_seqs;
  }

  ChangeCache cache(store);
  for (const auto& [old, kind] : r.converted) {
    if (kind != ObjectKind::Graph) continue;
    Hash now = mapped(map, old);
    Graph g1 = TROV_TRY(core(store.get_graph(old)));
    Graph g2 = TROV_TRY(core(store.get_graph(now)));
    // Both sizes come from encoding the loaded graphs afresh, so they compare the two formats over
    // the same graphs and not the stored bytes.
    report.graph_bytes_v1 += graph::encode_graph_json(g1).size();
    report.graph_bytes_v2 += encoding::encode_graph(g2).size();
    auto t1 = TROV_TRY(core(graph::render_text(g1, cache, RenderOptions{})));
    auto t2 = TROV_TRY(core(graph::render_text(g2, cache, RenderOptions{})));
    // Differing text is an error for a graph behind a mainline file, as gathered by the loop
    // above; another graph is only listed in reordered and still counts as verified.
    if (t1.text != t2.text) {
      if (mainline_graphs.contains(now))
        return std::unexpected(DbError::other(
            fmt::format("{}: graph {} renders differently after the migration", name, hash::short_hex(old))));
      report.reordered.push_back(now);
    }
    ++report.verified_graphs;
  }
  return {};
}

std::string name_json(std::string_view name) {
  std::string out;
  json::Writer w(out);
  w.string(name);
  return out;
}

}  // namespace

// Doubled braces are literal ones to fmt. Strings and nested values arrive already as JSON,
// because fmt inserts its arguments without escaping.
std::string report_json(const MigrationReport& r) {
  return fmt::format(
      R"({{"project":{},"trees":{},"changes":{},"graphs":{},"current":{},"unconverted":{},"dangling":{},"rows":{},)"
      R"("before":{},"after":{},"graph_bytes_v1":{},"graph_bytes_v2":{},"verified_seqs":{},"verified_graphs":{},)"
      R"("reordered":{},"millis":{}}})",
      name_json(r.project), r.trees, r.changes, r.graphs, r.current, r.unconverted, r.dangling, r.rows,
      stats_json(r.before), stats_json(r.after), r.graph_bytes_v1, r.graph_bytes_v2, r.verified_seqs,
      r.verified_graphs, reordered_json(r.reordered), r.millis);
}

DbResult<ObjectStats> object_stats(sql::Conn& conn, int64_t project) { return measure_object_rows(conn, project); }

// The caller owns the transaction: an error returns midway with some statements already run, and
// only a rollback undoes them.
DbResult<MigrationReport> migrate_project(sql::Conn& conn, int64_t project, std::string_view name, bool verify) {
  auto start = std::chrono::steady_clock::now();
  MigrationReport report;
  report.project = std::string(name);
  report.before = TROV_TRY(object_stats(conn, project));
  db::ConnObjects objects(conn);
  db::ProjectStore store(objects, project);
  Reencoder r = Reencoder::forward(store);
  auto pairs = TROV_TRY(rewrite_project(conn, project, name, r, report));
  if (verify) TROV_TRY(verify_project(store, name, r, pairs, report));
  for (const auto& [old, now] : r.id_map)
    if (old != now)
      TROV_TRY(conn.execute("INSERT INTO encoding_map (project_id, old, new) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
                            {project, old, now}));
  // Runs after the references and the verification, both of which may still need the old objects.
  // Only converted ones go; those that could not be converted remain.
  for (const auto& [old, kind] : r.converted)
    TROV_TRY(conn.execute("DELETE FROM objects WHERE project_id = ?1 AND hash = ?2", {project, old}));
  report.after = TROV_TRY(object_stats(conn, project));
  report.millis = uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  TROV_TRY(conn.execute(
      "INSERT INTO encoding_migrated (project_id, migrated_at, report) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
      {project, format_now_rfc3339(), report_json(report)}));
  return report;
}

// Uses the caller's connection throughout and begins no transaction itself, so projects done
// before an error are kept or lost by the caller's choice.
DbResult<void> migrate_unrecorded(sql::Conn& conn) {
  for (const auto& [id, name] : TROV_TRY(op_projects_to_migrate(conn))) TROV_TRY(migrate_project(conn, id, name, false));
  return {};
}

DbResult<std::vector<MigrationReport>> migrate_all(const sql::Db& db, bool verify, const Progress& progress) {
  auto run = [&](auto&& op) { return sql::run_blocking(db, sql::StopContext::worker(), false, op); };
  auto projects = TROV_TRY(run([](sql::Conn& c) { return op_projects_to_migrate(c); }));
  std::vector<MigrationReport> out;
  for (const auto& [id, name] : projects) {
    // The callback has to return a json::Value, so the full report leaves through this captured
    // variable.
    std::optional<MigrationReport> report;
    auto migrate = [&](sql::Conn& c, int64_t project, std::string_view n, bool v) -> DbResult<json::Value> {
      report = TROV_TRY(migrate_project(c, project, n, v));
      return json::Value();
    };
    TROV_TRY(run([&](sql::Conn& c) -> DbResult<void> {
      // Clears what an earlier attempt left, should the operation be run again.
      report.reset();
      auto once = [&]() -> DbResult<void> {
        auto done = TROV_TRY(op_migrate_project(c, id, name, verify, migrate));
        // A false result means the project was not migrated by this call, so it gets no progress
        // call and no entry in the returned list.
        if (!done) report.reset();
        return {};
      };
      // A schema that still stores old objects knows no packs: new objects
      // go into rows. A later one keeps its packs readable (and written).
      if (TROV_TRY(db::schema_version(c)) <= 18) return db::run_with_fresh_pack_store(c, once);
      return once();
    }));
    if (!report) continue;
    if (progress) progress(*report);
    out.push_back(std::move(*report));
  }
  TROV_TRY(run([](sql::Conn& c) -> DbResult<void> {
    // On PostgreSQL the last step gets a transaction of its own, and an error returns before the
    // commit; on SQLite op_finish_migration is called without one begun here.
    if (!c.is_postgres()) return op_finish_migration(c);
    auto tx = TROV_TRY(c.begin());
    TROV_TRY(op_finish_migration(c));
    return tx.commit();
  }));
  return out;
}

// The hook receives only a project id, while migrate_project also wants the name for its report
// and error texts, so it is looked up first.
void install_migration_hook() {
  db::set_migrate_project([](sql::Conn& conn, int64_t project) -> DbResult<void> {
    std::string name = TROV_TRY(sql::query_row(conn, "SELECT name FROM projects WHERE id = ?1", {project},
                                               [](const sql::Row& r) { return r.get_string(0); }));
    TROV_TRY(migrate_project(conn, project, name, false));
    return {};
  });
}

// Turns each failure into plain text. The data directory is created even when url selects
// PostgreSQL, and a directory that already exists is no error.
std::expected<std::vector<MigrationReport>, std::string> migrate_server(const std::filesystem::path& data_dir,
                                                                        const std::optional<std::string>& url,
                                                                        bool verify, const Progress& progress) {
  ops::install_land_hooks();
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(fmt::format("creating {}: {}", data_dir.string(), ec.message()));
  auto opened = [&]() -> DbResult<sql::Db> {
    if (url) return db::open_postgres(*url, 4, true);
    auto conn = TROV_TRY(db::open_sqlite(join_db_file_name(data_dir), true));
    return sql::Db::sqlite(std::move(conn));
  }();
  if (!opened) return std::unexpected(opened.error().display());
  auto reports = migrate_all(*opened, verify, progress);
  if (!reports) return std::unexpected(reports.error().display());
  return std::move(*reports);
}

}  // namespace trov::encoding
