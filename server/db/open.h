#pragma once

// Opening the server's database: the SQLite file trov.db in the data
// directory (settings, base script, migrations) or a PostgreSQL database from
// a URL (pool, then the schema installation), and the single values of the
// whole server kept in `meta`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/sql/conn.h"
#include "server/sql/db.h"

namespace trov::db {

// The server's database: PostgreSQL when a URL is given, otherwise the SQLite
// file trov.db in the data directory, which is created with its parents (also
// when a URL is given).
sql::DbResult<sql::Db> open(const std::filesystem::path& data_dir, const std::optional<std::string>& url);
// A pool of `max_open` connections, then the schema installation.
sql::DbResult<sql::Db> open_postgres(std::string_view url, size_t max_open, bool allow_old_encoding);

// The SQLite database at its current schema.
sql::DbResult<std::unique_ptr<sql::Conn>> open_sqlite(const std::filesystem::path& file, bool allow_old_encoding);

// Runs `work` (a schema chain) while the connection carries a pack store
// that is switched off, so that everything the chain writes goes into rows;
// the previous pack store is put back whatever the outcome.
sql::DbResult<void> run_with_fresh_pack_store(sql::Conn& conn, const std::function<sql::DbResult<void>()>& work);

sql::DbResult<std::optional<std::string>> meta_get(sql::Conn& conn, std::string_view key);
sql::DbResult<void> meta_set(sql::Conn& conn, std::string_view key, std::string_view value);
// The server's identity: 32 lowercase hex digits of a random version-4 UUID,
// stored on first use and never changed.
sql::DbResult<std::string> server_id(sql::Conn& conn);

// TROV_GIT_IMPORTS read once: how many git imports may run at once.
uint64_t git_imports_allowed();
// The reading rule of TROV_GIT_IMPORTS, for a value that is set.
uint64_t parse_git_imports(std::string_view text);

}  // namespace trov::db
