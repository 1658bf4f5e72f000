/*
 * Opens the server's database and brings it to the current schema before anyone can use it. The
 * data directory is made first; then a URL leads to a PostgreSQL pool, and no URL leads to
 * trov.db. On SQLite the order is settings, base script, version mark, migrations, since each part
 * relies on the one before. The functions on meta need that table to exist, so they belong after
 * opening.
 */
#include "server/db/open.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/uuid.h"
#include "server/db/migrate.h"
#include "server/db/migration_steps.h"
#include "server/db/rows.h"

namespace trov::db {

using sql::DbError;
using sql::DbResult;

namespace {

// A pack store that is off: lookups see only the objects rows and writes go
// into rows.
class SwitchedOffPackStore final : public sql::PackStore {
 public:
  bool enabled() const override { return false; }
  // Answers with success and no pack, so a migration that flushes carries on instead of failing.
  DbResult<std::optional<codec::PackWritten>> flush_pending(sql::Conn&, int64_t, sql::PendingPack, bool) override {
    return std::nullopt;
  }
  DbResult<void> refresh_pack_list(sql::Conn&, int64_t) override { return {}; }
};

// Only the text of the cause is kept: callers can't test the original kind on the result.
DbError with_context(std::string context, const DbError& e) {
  return DbError::other(fmt::format("{}: {}", context, e.display()));
}

}  // namespace

// Only the pack store is swapped; the other stores stay in use. A failed chain returns its error
// as a value, so the saved stores go back before it is passed on.
DbResult<void> run_with_fresh_pack_store(sql::Conn& conn, const std::function<DbResult<void>()>& work) {
  sql::Stores saved = conn.stores();
  sql::Stores temp = saved;
  temp.packs = std::make_shared<SwitchedOffPackStore>();
  conn.set_stores(temp);
  DbResult<void> r = work();
  conn.set_stores(std::move(saved));
  return r;
}

DbResult<std::unique_ptr<sql::Conn>> open_sqlite(const std::filesystem::path& file, bool allow_old_encoding) {
  auto conn = sql::Conn::open(file);
  if (!conn) return std::unexpected(with_context(fmt::format("opening {}", file.string()), conn.error()));
  sql::Conn& c = **conn;
  // SQLite keeps foreign_keys and busy_timeout per connection, so they are set at every open; 5000
  // is in milliseconds.
  TROV_TRY(c.execute_batch(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;"));
  TROV_TRY(c.execute_batch(schema::sqlite_base_script()));
  // Marks a new file as version 1. An existing mark is left alone, otherwise steps already taken
  // would run again.
  TROV_TRY(c.execute_batch("INSERT INTO meta (key, value) VALUES ('schema_version', '1') ON CONFLICT DO NOTHING"));
  TROV_TRY(run_with_fresh_pack_store(c, [&] { return migrate_sqlite(c, allow_old_encoding); }));
  return std::move(*conn);
}

DbResult<sql::Db> open_postgres(std::string_view url, size_t max_open, bool allow_old_encoding) {
  sql::Db db = TROV_TRY(sql::Db::postgres(url, max_open, sql::Stores{}));
  TROV_TRY(sql::run_blocking(db, sql::StopContext::none(), false,
                             [&](sql::Conn& c) { return install_postgres_schema(c, allow_old_encoding); }));
  return db;
}

DbResult<sql::Db> open(const std::filesystem::path& data_dir, const std::optional<std::string>& url) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(DbError::other(fmt::format("creating {}: {}", data_dir.string(), ec.message())));
  if (url) return open_postgres(*url, 16, false);
  auto conn = TROV_TRY(open_sqlite(data_dir / "trov.db", false));
  return sql::Db::sqlite(std::move(conn));
}

// A missing key gives an empty optional, while any other failure stays an error.
DbResult<std::optional<std::string>> meta_get(sql::Conn& conn, std::string_view key) {
  auto v = query_row<std::string>(conn, "SELECT value FROM meta WHERE key = ?1", {key},
                                  [](const sql::Row& r) { return r.get_string(0); });
  if (v) return std::optional<std::string>(std::move(*v));
  if (v.error().kind() == DbError::Kind::QueryReturnedNoRows) return std::optional<std::string>();
  return std::unexpected(std::move(v).error());
}

DbResult<void> meta_set(sql::Conn& conn, std::string_view key, std::string_view value) {
  TROV_TRY(conn.execute(
      "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      {key, value}));
  return {};
}

DbResult<std::string> server_id(sql::Conn& conn) {
  std::string candidate = Uuid::new_v4().to_string();
  std::erase(candidate, '-');
  // Insert first, then read back: if two servers start on one database, the first row stays and
  // both return it.
  TROV_TRY(conn.execute("INSERT INTO meta (key, value) VALUES ('server_id', ?1) ON CONFLICT DO NOTHING", {candidate}));
  return query_row<std::string>(conn, "SELECT value FROM meta WHERE key = 'server_id'", {},
                                [](const sql::Row& r) { return r.get_string(0); });
}

// "+8" gives 8; an empty text, "0", "-3" and "4x" all give 1.
uint64_t parse_git_imports(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 1;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 1;
    // Tests before multiplying, so v never wraps. A number too big for 64 bits gives 1, not the
    // clamp below.
    if (v > (UINT64_MAX - uint64_t(c - '0')) / 10) return 1;
    v = v * 10 + uint64_t(c - '0');
  }
  // Beyond what a semaphore can count: clamp.
  constexpr uint64_t MAX_PERMITS = (uint64_t(1) << 61) - 1;
  if (v > MAX_PERMITS) v = MAX_PERMITS;
  return v == 0 ? 1 : v;
}

uint64_t git_imports_allowed() {
  // Set on the first call; later changes to the environment have no effect.
  static const uint64_t n = [] {
    const char* v = std::getenv("TROV_GIT_IMPORTS");
    return v ? parse_git_imports(v) : uint64_t(1);
  }();
  return n;
}

}  // namespace trov::db
