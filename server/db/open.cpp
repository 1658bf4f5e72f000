#include "server/db/open.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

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
  DbResult<std::optional<codec::PackWritten>> flush_pending(sql::Conn&, int64_t, sql::PendingPack, bool) override {
    return std::nullopt;
  }
  DbResult<void> refresh_pack_list(sql::Conn&, int64_t) override { return {}; }
};

std::mutex hooks_mutex;
OpenHooks hooks;

OpenHooks current_hooks() {
  std::lock_guard lock(hooks_mutex);
  return hooks;
}

DbError with_context(std::string context, const DbError& e) {
  return DbError::other(fmt::format("{}: {}", context, e.display()));
}

}  // namespace

void set_open_hooks(OpenHooks h) {
  std::lock_guard lock(hooks_mutex);
  hooks = std::move(h);
}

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
  OpenHooks h = current_hooks();
  if (h.stores_from_env) {
    sql::Stores s = h.stores_from_env();
    s.journal = c.stores().journal;
    c.set_stores(std::move(s));
  }
  TROV_TRY(c.execute_batch(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;"));
  TROV_TRY(c.execute_batch(schema::sqlite_base_script()));
  TROV_TRY(c.execute_batch("INSERT INTO meta (key, value) VALUES ('schema_version', '1') ON CONFLICT DO NOTHING"));
  TROV_TRY(run_with_fresh_pack_store(c, [&] { return migrate_sqlite(c, allow_old_encoding); }));
  if (allow_old_encoding || !h.open_journal) return std::move(*conn);
  std::shared_ptr<sql::Journal> journal = TROV_TRY(h.open_journal(file));
  c.set_journal(journal);
  if (!journal) return std::move(*conn);
  if (!c.stores().packs || !c.stores().packs->enabled())
    return std::unexpected(DbError::other("TROV_JOURNAL=1 needs packs: unset TROV_PACKS=0"));
  uint64_t applied = 0;
  if (h.replay_journal) {
    auto r = h.replay_journal(*journal, c);
    if (!r) return std::unexpected(with_context("applying the journal", r.error()));
    applied = *r;
  }
  spdlog::info("[trov_server::db] journal on; applied {} entries it held past the database", applied);
  return std::move(*conn);
}

DbResult<sql::Db> open_postgres(std::string_view url, size_t max_open, bool allow_old_encoding) {
  OpenHooks h = current_hooks();
  sql::Db db = TROV_TRY(sql::Db::postgres(url, max_open, h.stores_from_env ? h.stores_from_env() : sql::Stores{}));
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

DbResult<std::optional<std::string>> meta_get(sql::Conn& conn, std::string_view key) {
  return optional_row(sql::query_row(conn, "SELECT value FROM meta WHERE key = ?1", {key}, sql::decode_text));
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
  TROV_TRY(conn.execute("INSERT INTO meta (key, value) VALUES ('server_id', ?1) ON CONFLICT DO NOTHING", {candidate}));
  return sql::query_row(conn, "SELECT value FROM meta WHERE key = 'server_id'", {},
                                [](const sql::Row& r) { return r.get_string(0); });
}

uint64_t parse_git_imports(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 1;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 1;
    if (v > (UINT64_MAX - uint64_t(c - '0')) / 10) return 1;
    v = v * 10 + uint64_t(c - '0');
  }
  // Beyond what a semaphore can count: clamp.
  constexpr uint64_t MAX_PERMITS = (uint64_t(1) << 61) - 1;
  if (v > MAX_PERMITS) v = MAX_PERMITS;
  return v == 0 ? 1 : v;
}

void ImportSemaphore::acquire() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return free_ > 0; });
  --free_;
}

void ImportSemaphore::release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

ImportSemaphore& import_semaphore() {
  static ImportSemaphore s(git_imports_allowed());
  return s;
}

uint64_t git_imports_allowed() {
  static const uint64_t n = [] {
    const char* v = std::getenv("TROV_GIT_IMPORTS");
    return v ? parse_git_imports(v) : uint64_t(1);
  }();
  return n;
}

}  // namespace trov::db
