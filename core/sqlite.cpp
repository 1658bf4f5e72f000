/*
 * Wraps SQLite's C handles in owning objects and turns its result codes into Error values. A
 * Connection prepares statements or lends them from its cache, callers bind, step and read columns
 * through Statement, and a Transaction sends BEGIN, COMMIT and ROLLBACK through Connection::exec.
 * The process-wide allocator hook is installed by the first open_as, before any database is
 * opened, and reserve_large_block does nothing until that has succeeded. Messages are read from
 * the connection right after the failing call, since later calls can replace them.
 */
#include "core/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "platform/parallel.h"

namespace trov::sqlite {

// The context stays empty here; db_error fills it in for errors of the file itself.
Error make_error(int rc, std::string_view message) { return Error{rc, std::string(message), {}}; }

namespace {

// An error of the database file itself (read-only, full, damaged) names
// the file.
Error db_error(sqlite3* db, int rc, std::string_view message) {
  Error e = make_error(rc, message);
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  // An in-memory or temporary database has no file name, so its errors carry no context.
  if (!file || !*file) return e;
  // Connections report extended codes, whose low byte is the primary code: SQLITE_IOERR_READ is
  // 266, and 266 & 0xff is 10, SQLITE_IOERR.
  switch (rc & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_FULL:
      e.context = fmt::format("writing {}", file);
      break;
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      e.context = fmt::format("reading {}", file);
      break;
    default:
      break;
  }
  return e;
}

}  // namespace

// ---------------------------------------------------------------- Statement

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Result<void> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return std::unexpected(db_error(db_, rc, sqlite3_errmsg(db_)));
  return {};
}

Result<void> Statement::bind_blob(int index, BytesView bytes) {
  // A zero-length blob is still a blob, not NULL.
  if (bytes.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before step().
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_text(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_text_in_place(int index, std::string_view text) {
  // SQLITE_STATIC makes SQLite keep the pointer itself, which is why the text has to outlive the
  // run.
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Result<void> Statement::bind_int(int index, int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto err = db_error(db_, rc, sqlite3_errmsg(db_));
  // The error is taken first, then the run is ended, so a failed statement holds no locks or
  // snapshot. The binds survive this; only reset() clears them.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(err));
}

Result<void> Statement::run() {
  // An error from step() leaves through TROV_TRY. After a normal end the statement still needs
  // reset() before new values can be bound.
  while (TROV_TRY(step())) {
  }
  return {};
}

ColumnType Statement::column_type(int index) const {
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, index));
}

BytesView Statement::column_blob(int index) const {
  const void* p = sqlite3_column_blob(stmt_, index);
  // The length is asked for after the pointer, because fetching the value can convert it and
  // change its size. NULL and zero-length values both come back as an empty view; column_type()
  // tells them apart.
  int n = sqlite3_column_bytes(stmt_, index);
  if (!p || n <= 0) return {};
  return {static_cast<const char*>(p), static_cast<size_t>(n)};
}

std::string_view Statement::column_text(int index) const {
  const unsigned char* p = sqlite3_column_text(stmt_, index);
  int n = sqlite3_column_bytes(stmt_, index);
  if (!p || n <= 0) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(n)};
}

int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

void Statement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// ---------------------------------------------------------------- Memory

namespace {

// SQLite's own allocator, under the one that hands out a block made ahead.
sqlite3_mem_methods g_system{};

// A block made by SQLite's allocator and touched ahead, for the next large
// request that it holds.
struct Reserve {
  std::mutex m;
  void* block = nullptr;
  size_t size = 0;
};
Reserve& reserve() {
  static Reserve* r = new Reserve;  // never destroyed: SQLite may still allocate as the process ends
  return *r;
}
// Requests below 4 MiB (4 << 20 = 4194304 bytes) go straight to SQLite's allocator without taking
// the lock.
constexpr int LARGE = 4 << 20;

// Stands in for SQLite's xMalloc. A handed-out block belongs to SQLite from then on, and its
// unchanged xFree can release it because the same allocator made it. Growth through xRealloc does
// not come here.
void* reserved_or_malloc(int n) {
  if (n >= LARGE) {
    Reserve& r = reserve();
    std::lock_guard g(r.m);
    if (r.block && r.size >= static_cast<size_t>(n)) {
      r.size = 0;
      return std::exchange(r.block, nullptr);
    }
  }
  return g_system.xMalloc(n);
}

}  // namespace

void reserve_large_block(size_t size) {
  // The allocator takes an int, hence the upper limit. A block below LARGE would never be handed
  // out.
  if (!g_system.xMalloc || size < static_cast<size_t>(LARGE) || size > static_cast<size_t>(INT32_MAX)) return;
  void* block = g_system.xMalloc(static_cast<int>(size));
  if (!block) return;
  // Its pages made now, on several threads: new memory is slow to touch the
  // first time, and the statement that takes it would touch it on its own.
  constexpr size_t PART = size_t{1} << 20;
  // Volatile keeps the compiler from dropping writes that nothing reads.
  auto* bytes = static_cast<volatile char*>(block);
  // The part count is rounded up: 5 MiB and one byte gives 6 parts, the last touching a single
  // byte. One write per 4096 bytes is enough to bring a page in.
  platform::parallel_for((size + PART - 1) / PART, [&](size_t k) {
    for (size_t at = k * PART, end = std::min(size, at + PART); at < end; at += 4096) bytes[at] = 0;
  }, 4);
  Reserve& r = reserve();
  void* old = nullptr;
  {
    std::lock_guard g(r.m);
    old = std::exchange(r.block, block);
    r.size = size;
  }
  // An unused older block is freed after the lock is released, so allocating threads do not wait
  // for it.
  if (old) g_system.xFree(old);
}

// ---------------------------------------------------------------- Connection

Result<Connection> Connection::open_as(const char* name, int flags) {
  // Each connection is used by one thread at a time, so SQLite's count of
  // the memory it holds, kept under one lock for all connections, is only
  // contention: many threads reading and writing at once wait on it.
  // Its allocator is wrapped by one that can hand out a block made ahead
  // (reserve_large_block). Both are set before SQLite's first use, or not
  // at all.
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_mem_methods methods{};
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &methods) == SQLITE_OK && methods.xMalloc) {
      // The wrapper calls through g_system, so it is filled before the wrapper is installed. If
      // installing fails it is cleared again, which turns reserve_large_block off.
      g_system = methods;
      methods.xMalloc = reserved_or_malloc;
      if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) g_system = {};
    }
    return true;
  }();
  (void)configured;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name, &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; the
    // message is copied out before that.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return std::unexpected(make_error(rc, msg));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Result<Connection> Connection::open(const std::filesystem::path& file, bool uri_names) {
  return open_as(file.c_str(),
                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | (uri_names ? SQLITE_OPEN_URI : 0));
}

Result<Connection> Connection::open_read_only(const std::filesystem::path& file) {
  // As a URI: the characters that mean something there are escaped.
  std::string uri = "file:";
  for (char c : file.string()) {
    // An unescaped '?' or '#' would end the path, and '%' would start an escape. "/a#1.db" becomes
    // "file:/a%231.db?immutable=1".
    if (c == '%' || c == '?' || c == '#') {
      static const char* hex = "0123456789ABCDEF";
      uri += '%';
      uri += hex[(static_cast<unsigned char>(c) >> 4) & 0xf];
      uri += hex[static_cast<unsigned char>(c) & 0xf];
    } else {
      uri += c;
    }
  }
  uri += "?immutable=1";
  return open_as(uri.c_str(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Connection::~Connection() { close(); }

// CachedStatement handles point into cache_, so none may be in use here. Statements from prepare()
// may still exist: sqlite3_close_v2 defers freeing the connection until the last is finalized.
void Connection::close() {
  cache_.clear();  // statements are finalized before the connection closes
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Cached statements refer to the sqlite3 handle, not to this object, so they stay valid after the
// move. A Transaction does point at the Connection object, so do not move a connection while one
// is active.
Connection::Connection(Connection&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) { o.db_ = nullptr; }

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
  }
  return *this;
}

Error Connection::error(int rc) const { return db_error(db_, rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)); }

Result<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise. The batch stops at
  // its first failing statement; outside a transaction, earlier ones keep their effect.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string m = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return std::unexpected(db_error(db_, rc, m));
  }
  return {};
}

Result<std::string> Connection::read_blob(const char* table, const char* column, int64_t rowid, uint64_t offset,
                                          uint64_t size) {
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(db_, "main", table, column, rowid, 0, &blob);
  if (rc != SQLITE_OK) {
    Error e = error(rc);
    sqlite3_blob_close(blob);
    return std::unexpected(std::move(e));
  }
  const uint64_t total = static_cast<uint64_t>(sqlite3_blob_bytes(blob));
  std::string out;
  if (offset < total) {
    // Subtracting from the total avoids an overflow of offset + size. With 12 bytes stored, offset
    // 10 and size 8 give 2 bytes; an offset at or past the end gives an empty string.
    out.resize(static_cast<size_t>(std::min(size, total - offset)));
    rc = out.empty() ? SQLITE_OK
                     : sqlite3_blob_read(blob, out.data(), static_cast<int>(out.size()), static_cast<int>(offset));
  }
  sqlite3_blob_close(blob);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return out;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  // SQLite accepts text holding only spaces or comments and returns no statement, which is made an
  // error here.
  if (!stmt) return std::unexpected(make_error(SQLITE_MISUSE, fmt::format("empty statement: {}", sql)));
  return Statement(db_, stmt);
}

Result<CachedStatement> Connection::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    auto stmt = TROV_TRY(prepare(sql));
    // The map owns each Statement through a pointer, so its address holds when the map grows.
    // Entries stay until close().
    it = cache_.emplace(std::string(sql), std::make_unique<Statement>(std::move(stmt))).first;
  }
  // Two live handles for the same text would share one statement, and this reset would end the
  // first one's run.
  it->second->reset();
  return CachedStatement(it->second.get());
}

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// ---------------------------------------------------------------- Transaction

Result<Transaction> Transaction::begin(Connection& conn, bool immediate) {
  // BEGIN IMMEDIATE takes the write lock at once, so a busy database shows here and not at a later
  // write.
  TROV_TRY(conn.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(&conn);
}

Transaction::~Transaction() { rollback(); }

Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    rollback();
    conn_ = o.conn_;
    o.conn_ = nullptr;
  }
  return *this;
}

Result<void> Transaction::commit() {
  if (!conn_) return {};
  Connection* c = conn_;
  // Cleared before COMMIT runs, so the destructor does not roll back afterwards. A second commit()
  // does nothing and succeeds.
  conn_ = nullptr;
  if (auto r = c->exec("COMMIT"); !r) {
    // A failed COMMIT can leave the transaction open; end it.
    if (!c->autocommit()) (void)c->exec("ROLLBACK");
    return r;
  }
  return {};
}

void Transaction::rollback() {
  if (!conn_) return;
  Connection* c = conn_;
  conn_ = nullptr;
  // SQLite ends the transaction by itself after some errors, such as a full disk; ROLLBACK would
  // then fail.
  if (!c->autocommit()) (void)c->exec("ROLLBACK");
}

}  // namespace trov::sqlite
