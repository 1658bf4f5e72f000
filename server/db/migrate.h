#pragma once

// Bringing a server database to the current schema version: the SQLite chain
// (steps 2 to 49), the PostgreSQL installation with its shorter chain, and
// the data-moving routines both share.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/file_change.h"
#include "core/hash.h"
#include "server/sql/conn.h"

namespace trov::db {

inline constexpr int64_t SCHEMA_VERSION = 49;
// The transaction-scoped advisory lock that serialises PostgreSQL
// installations and upgrades of one database.
inline constexpr int64_t SCHEMA_LOCK_KEY = 7243100012;

// The stored version: meta.schema_version read as a signed decimal; text
// that is not one counts as 1. A missing row is the no-rows error.
sql::DbResult<int64_t> schema_version(sql::Conn& conn);
// The stored version text read as schema_version reads it.
int64_t parse_schema_version(std::string_view text);

// The SQLite chain. Refuses a database whose version is above the current
// one: a build that does not know the newer layout must not write into it.
sql::DbResult<void> migrate_sqlite(sql::Conn& conn, bool allow_old_encoding);
// The chain up to and including `last_step` (databases at old versions, as
// older builds left them).
sql::DbResult<void> migrate_sqlite_until(sql::Conn& conn, bool allow_old_encoding, int last_step);

// The PostgreSQL chain (steps 15 to 49), inside the installation's
// transaction.
sql::DbResult<void> migrate_postgres(sql::Conn& conn, bool allow_old_encoding);

// The installation operation, inside the attempt's transaction: under the
// schema lock, installs the whole schema into an empty database, migrates an
// older one and checks the version.
sql::DbResult<void> install_postgres_schema(sql::Conn& conn, bool allow_old_encoding);

// "the database is at schema version {}; this build of trov needs {}".
std::string version_mismatch_message(int64_t version);

// Data steps, inside their step's transaction.
sql::DbResult<void> migrate_topics_v9(sql::Conn& conn);
sql::DbResult<void> fill_changeset_paths(sql::Conn& conn);
sql::DbResult<void> check_old_encoding(sql::Conn& conn, bool allow_old_encoding);
sql::DbResult<void> migrate_content_records(sql::Conn& conn);

// After `trov serve migrate-encoding` rewrote every project: sets version 19
// when nothing is pending and the database is still at 18.
sql::DbResult<void> complete_schema_v19(sql::Conn& conn);

// Whether a project without an encoding_migrated row still holds trees,
// changes or graphs.
sql::DbResult<bool> migration_pending(sql::Conn& conn);

// The encoding migration of one project, as the old-encoding gate runs it for
// projects that hold nothing to rewrite. The encoding-migration subsystem
// installs the real one; until then a project is recorded as migrated with
// an empty report.
using MigrateProjectFn = std::function<sql::DbResult<void>(sql::Conn&, int64_t project_id)>;
void set_migrate_project(MigrateProjectFn fn);

// Where the content step writes changeset records. The record store
// installs its own; the default writes the records table.
using PutRecordFn = std::function<sql::DbResult<Hash>(sql::Conn&, int64_t project_id,
                                                      const std::vector<FileChange>& changes,
                                                      const std::vector<Conflict>& conflicts)>;
void set_put_record(PutRecordFn fn);
sql::DbResult<Hash> put_record(sql::Conn& conn, int64_t project_id, const std::vector<FileChange>& changes,
                               const std::vector<Conflict>& conflicts);

}  // namespace trov::db
