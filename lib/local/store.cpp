// Where a local store lives, and opening it: schema, connection settings and
// the upgrades of older stores.

#include "lib/local/store.h"

#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <system_error>

#include <fmt/format.h>

#include "core/quote.h"
#include "core/sqlite.h"
#include "lib/local/changesets.h"
#include "lib/project_address.h"

namespace trov::local {

namespace fs = std::filesystem;

std::string sanitize_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One '_' for the whole encoded character: skip its continuation bytes.
    out.push_back('_');
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

std::string server_key(std::string_view url) {
  while (url.starts_with("https://")) url.remove_prefix(8);
  while (url.starts_with("http://")) url.remove_prefix(7);
  return sanitize_key(url);
}

client::Result<fs::path> store_dir(const fs::path& data_dir, std::string_view server_url, std::string_view project) {
  auto bad = [&] {
    return client::Error::user(fmt::format("{} is not a valid project name", quoted(project)),
                               "project names are 1-64 letters, digits, '-', '_' or '.', optionally after an "
                               "organisation and '/'");
  };
  if (!checkout::valid_project_name(project)) return std::unexpected(bad());
  // An organisation-qualified name is two folders, organisation then name.
  return data_dir / "stores" / server_key(server_url) / std::string(project);
}

client::Result<bool> objects_without_rowid(sqlite::Connection& conn) {
  auto st = TROV_TRY(conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'objects'"));
  if (!TROV_TRY(st.step())) return std::unexpected(client::Error::store("the store has no objects table"));
  std::string sql(st.column_text(0));
  for (char& c : sql)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return sql.find("WITHOUT ROWID") != std::string::npos;
}

namespace {

constexpr std::string_view SETUP =
    "PRAGMA busy_timeout=5000;"
    // Large pages for a new store (an existing one keeps its own): a record
    // of a whole tree is one text of many megabytes, read, freed and written
    // again page by page at each save.
    "PRAGMA page_size=65536;"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA cache_size=-32768;"
    // The file is read through a mapping rather than copied page by page:
    // a large record's text is read at every record.
    "PRAGMA mmap_size=1073741824;"
    "CREATE TABLE IF NOT EXISTS objects (hash BLOB NOT NULL, kind INTEGER NOT NULL, data BLOB NOT NULL, z INTEGER "
    "NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS changesets (id TEXT PRIMARY KEY, head TEXT, gen INTEGER NOT NULL DEFAULT 0, json "
    "TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS worktrees (path TEXT PRIMARY KEY, added_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value);"
    "CREATE TABLE IF NOT EXISTS encoding_map (old BLOB PRIMARY KEY, new BLOB NOT NULL) WITHOUT ROWID;";

constexpr std::string_view REBUILD_ROWID =
    "CREATE TABLE objects_rowid (hash BLOB NOT NULL, kind INTEGER NOT NULL, data BLOB NOT NULL, z INTEGER NOT NULL "
    "DEFAULT 0);"
    "INSERT INTO objects_rowid (hash, kind, data, z) SELECT hash, kind, data, z FROM objects;"
    "DROP TABLE objects;"
    "ALTER TABLE objects_rowid RENAME TO objects;"
    "CREATE UNIQUE INDEX objects_hash ON objects (hash);";

// A changeset row holds its head (the record without its file changes)
// and its generation before the JSON text: a column that follows a text of
// many megabytes is reached only through the whole chain of its overflow
// pages. A store from before heads is rebuilt in this layout, keeping the
// rowids (the order of listings among equal times).
constexpr std::string_view REBUILD_CHANGESETS =
    "CREATE TABLE changesets_with_head (id TEXT PRIMARY KEY, head TEXT, gen INTEGER NOT NULL DEFAULT 0, json TEXT "
    "NOT NULL);"
    "INSERT INTO changesets_with_head (rowid, id, json) SELECT rowid, id, json FROM changesets;"
    "DROP TABLE changesets;"
    "ALTER TABLE changesets_with_head RENAME TO changesets;";

// A store with heads from before generations gets the column at the end of
// its rows (no row is rewritten); only writes read it there.
constexpr std::string_view ADD_GENERATION = "ALTER TABLE changesets ADD COLUMN gen INTEGER NOT NULL DEFAULT 0";

// A record kept by its parts has, at the end of its row, where its text is
// cut (the size of each part), which is read only beside a short text.
constexpr std::string_view ADD_CUTS = "ALTER TABLE changesets ADD COLUMN cuts BLOB";

// Every write of a record by this client sets its head and counts one more
// generation (save_changeset); clients from before heads, or from before
// generations, do not. An UPDATE of json that leaves the generation as it
// was therefore clears the head, so that no head can be older than its
// text, while a save whose head text happens to equal the stored one keeps
// it. INSERT OR REPLACE and inserts naming only json leave the head NULL by
// themselves. The earlier trigger compared the heads themselves: it is
// dropped at each opening (after this one is made, so that there is always
// one), as a client from before generations creates it again.
constexpr std::string_view HEAD_TRIGGER =
    "CREATE TRIGGER IF NOT EXISTS changesets_head_unset AFTER UPDATE OF json ON changesets "
    "WHEN NEW.gen IS OLD.gen BEGIN UPDATE changesets SET head = NULL WHERE rowid = NEW.rowid; END;"
    "DROP TRIGGER IF EXISTS changesets_head_stale";

client::Result<bool> changesets_lack(sqlite::Connection& conn, std::string_view column) {
  auto st = TROV_TRY(conn.prepare("SELECT 1 FROM pragma_table_info('changesets') WHERE name = ?1"));
  TROV_TRY(st.bind_text(1, column));
  return !TROV_TRY(st.step());
}

// Whether `changesets` has its head column before json.
client::Result<bool> changesets_have_heads(sqlite::Connection& conn) {
  auto st = TROV_TRY(conn.prepare(
      "SELECT h.cid < j.cid FROM pragma_table_info('changesets') h, pragma_table_info('changesets') j "
      "WHERE h.name = 'head' AND j.name = 'json'"));
  return TROV_TRY(st.step()) && st.column_int(0) == 1;
}

// Runs `change` in an immediate transaction when `needed` still says so
// inside it (another process may have done it meanwhile).
client::Result<void> upgrade_once(sqlite::Connection& conn, const std::function<client::Result<bool>()>& needed,
                                  std::string_view change) {
  if (!TROV_TRY(needed())) return {};
  TROV_TRY(conn.exec("BEGIN IMMEDIATE"));
  auto still = needed();
  if (!still) {
    (void)conn.exec("ROLLBACK");
    return std::unexpected(std::move(still).error());
  }
  if (*still) {
    if (auto r = conn.exec(change); !r) {
      (void)conn.exec("ROLLBACK");
      return r;
    }
  }
  if (auto r = conn.exec("COMMIT"); !r) {
    if (!conn.autocommit()) (void)conn.exec("ROLLBACK");
    return r;
  }
  return {};
}

// Switching a new file to WAL needs an exclusive lock, and SQLite answers
// SQLITE_BUSY at once, without waiting, when another process opening the same
// new store holds a read lock at that moment. The setup statements are all
// idempotent, so they are run again until the busy timeout has passed.
client::Result<void> run_setup(sqlite::Connection& conn) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(5000);
  // Setting the vacuum mode rewrites the store's first page (and syncs it)
  // even when the mode is set already: it is set only on a store not in it,
  // which for a new one is before its first table.
  auto setup = [&]() -> sqlite::Result<void> {
    // The page size first: it is taken when a new store gets its first page.
    if (auto r = conn.exec("PRAGMA page_size=65536;"); !r) return r;
    int64_t mode = -1;
    {
      auto st = conn.prepare("PRAGMA auto_vacuum");
      if (!st) return std::unexpected(std::move(st).error());
      auto row = st->step();
      if (!row) return std::unexpected(std::move(row).error());
      if (*row) mode = st->column_int(0);
    }
    if (mode != 2)
      if (auto r = conn.exec("PRAGMA auto_vacuum=INCREMENTAL;"); !r) return r;
    return conn.exec(SETUP);
  };
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    auto r = setup();
    if (r) return {};
    if ((r.error().code & 0xff) != SQLITE_BUSY || clock::now() >= deadline) return std::unexpected(client::Error(r.error()));
    std::this_thread::sleep_for(pause);
  }
}

client::Result<void> migrate(sqlite::Connection& conn) {
  TROV_TRY(run_setup(conn));

  {
    auto st = TROV_TRY(conn.prepare("SELECT 1 FROM pragma_table_info('objects') WHERE name = 'z'"));
    if (!TROV_TRY(st.step())) {
      st = sqlite::Statement();
      TROV_TRY(conn.exec("ALTER TABLE objects ADD COLUMN z INTEGER NOT NULL DEFAULT 0"));
    }
  }

  TROV_TRY(upgrade_once(conn, [&] { return objects_without_rowid(conn); }, REBUILD_ROWID));
  TROV_TRY(upgrade_once(
      conn, [&]() -> client::Result<bool> { return !TROV_TRY(changesets_have_heads(conn)); }, REBUILD_CHANGESETS));
  TROV_TRY(upgrade_once(conn, [&] { return changesets_lack(conn, "gen"); }, ADD_GENERATION));
  TROV_TRY(upgrade_once(conn, [&] { return changesets_lack(conn, "cuts"); }, ADD_CUTS));
  TROV_TRY(conn.exec(HEAD_TRIGGER));

  TROV_TRY(conn.exec("CREATE UNIQUE INDEX IF NOT EXISTS objects_hash ON objects (hash)"));

  int64_t mode = 0;
  {
    auto st = TROV_TRY(conn.prepare("PRAGMA auto_vacuum"));
    if (TROV_TRY(st.step())) mode = st.column_int(0);
  }
  // Converts an older store to incremental auto-vacuum; it may fail while
  // another process reads, and is tried again at the next opening.
  if (mode != 2) (void)conn.exec("VACUUM");

  auto st = TROV_TRY(conn.prepare(
      "INSERT INTO meta (key, value) SELECT 'encoding', ?1 WHERE NOT EXISTS (SELECT 1 FROM meta WHERE key = "
      "'encoding') AND NOT EXISTS (SELECT 1 FROM objects) AND NOT EXISTS (SELECT 1 FROM changesets)"));
  TROV_TRY(st.bind_int(1, 2));
  TROV_TRY(st.run());
  return {};
}

}  // namespace

client::Result<LocalStore> open_store(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(client::Error::io(ec).context(fmt::format("creating {}", dir.string())));
  const fs::path file = dir / "store.db";
  auto opened = [&]() -> client::Result<LocalStore> {
    auto conn = TROV_TRY(sqlite::Connection::open(file));
    auto owned = std::make_unique<sqlite::Connection>(std::move(conn));
    TROV_TRY(migrate(*owned));
    LocalStore store(dir, std::move(owned));
    // Rows written without a head (by an older client, or before heads) get
    // one, without waiting for another writer: when that fails, they are
    // read from their texts and tried again at the next opening.
    sqlite3_busy_timeout(store.conn().raw(), 0);
    (void)fill_changeset_heads(store);
    sqlite3_busy_timeout(store.conn().raw(), 5000);  // as SETUP
    return store;
  }();
  if (opened) return opened;
  // On a disk that cannot be written the store is still read: what would
  // be saved fails as it is tried.
  if (::access(dir.c_str(), W_OK) != 0 && ::access(file.c_str(), R_OK) == 0) {
    if (auto ro = sqlite::Connection::open_read_only(file)) {
      auto owned = std::make_unique<sqlite::Connection>(std::move(*ro));
      if (objects_without_rowid(*owned)) return LocalStore(dir, std::move(owned));
    }
  }
  return std::unexpected(std::move(opened).error().context(fmt::format("opening {}", file.string())));
}

}  // namespace trov::local
