#pragma once

// Moving a server's stored trees, changes and graphs from object encoding 1
// to 2, one project per transaction: every object rewritten (blobs keep
// their ids), every stored reference to an old id rewritten with it, the
// result checked against the old objects, the old → new ids kept in
// encoding_map for clients, the old objects deleted and a report recorded
// in encoding_migrated.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.h"
#include "server/sql/conn.h"
#include "server/sql/db.h"
#include "server/sql/encoding_report.h"

namespace trov::encoding {

struct MigrationReport {
  std::string project;
  uint64_t trees = 0;        // rewritten
  uint64_t changes = 0;      // rewritten
  uint64_t graphs = 0;       // graph states rewritten
  uint64_t current = 0;      // found already in encoding 2
  uint64_t unconverted = 0;  // left as they were: missing, or naming something missing
  uint64_t dangling = 0;     // ids in changeset texts that name nothing stored
  uint64_t rows = 0;         // table rows updated or deleted by the rewrite
  ObjectStats before, after;
  uint64_t graph_bytes_v1 = 0, graph_bytes_v2 = 0;
  uint64_t verified_seqs = 0, verified_graphs = 0;
  std::vector<Hash> reordered;  // graph states that render differently but back no mainline file
  uint64_t millis = 0;
};

// One compact JSON object, keys in the order above.
std::string report_json(const MigrationReport& r);

struct MainlinePair {
  Hash old_tree;
  int64_t seq = 0;
  Hash new_tree;
};

// The project's trees, changes and graphs as stored.
sql::DbResult<ObjectStats> object_stats(sql::Conn& conn, int64_t project);

// Rewrites one project inside the caller's transaction and gives its report.
sql::DbResult<MigrationReport> migrate_project(sql::Conn& conn, int64_t project, std::string_view name, bool verify);

// Every project without an encoding_migrated row, without verification
// (the schema step runs it when nothing is pending); stops at the first error.
sql::DbResult<void> migrate_unrecorded(sql::Conn& conn);

// The driver of `trov serve migrate-encoding`: each project still to migrate
// in a transaction of its own (its report passed to `progress` once it has
// committed), then the schema raised to 19 once nothing is pending. Projects
// committed before a failure stay migrated.
using Progress = std::function<void(const MigrationReport&)>;
sql::DbResult<std::vector<MigrationReport>> migrate_all(const sql::Db& db, bool verify, const Progress& progress);

// Makes the schema step's per-project migration this one.
void install_migration_hook();

// `trov serve migrate-encoding`: opens the stopped server's database for the
// migration (SQLite trov.db in the data directory, or PostgreSQL at `url`),
// then migrate_all.
std::expected<std::vector<MigrationReport>, std::string> migrate_server(const std::filesystem::path& data_dir,
                                                                        const std::optional<std::string>& url,
                                                                        bool verify, const Progress& progress);

}  // namespace trov::encoding
