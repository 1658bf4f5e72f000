/*
 * Runs SQL on SQLite or PostgreSQL behind one set of connection, statement, cursor and transaction
 * types. On SQLite a prepared statement is leased from the connection's cache, shared by a Stmt
 * and its cursors, and handed back when the last holder lets go; on PostgreSQL the cursor holds
 * the whole result. Objects and journal records gathered in a transaction wait in the connection:
 * the outermost commit writes the packs, and on SQLite then prepares the journal, commits and
 * publishes. Leases, statements and cursors point into the connection, so they must be gone before
 * it is destroyed.
 */
#include "server/sql/conn.h"

#include "server/sql/libpq.h"
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/utf8.h"
#include "server/sql/pg.h"

namespace trov::sql {

namespace detail {

// A SQLite statement on loan from the connection's cache. While it is out, the cache has no entry
// for it, and the destructor offers it back, so `conn` must still be alive then.
struct Lease {
  Conn* conn;
  std::string sql;
  sqlite::Statement st;
  Lease(Conn* c, std::string s, sqlite::Statement stmt) : conn(c), sql(std::move(s)), st(std::move(stmt)) {}
  ~Lease() {
    st.reset();
    conn->return_statement(std::move(sql), std::move(st));
  }
  sqlite3_stmt* raw() const { return st.raw(); }
};

struct PgRows {
  PgResult res;
};

}  // namespace detail

namespace {

using Clock = trace::Clock;

// Reads the code and message from the database handle, where the next SQLite call may replace
// them. Call it before resetting the statement. Without a handle it falls back to the plain result
// code.
DbError sqlite_error(sqlite3_stmt* st, int rc) {
  sqlite3* db = sqlite3_db_handle(st);
  return DbError::from_sqlite(sqlite::Error{db ? sqlite3_extended_errcode(db) : rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)});
}

// Binds by position from 1 and demands an exact count. The loop stops at the first surplus value,
// so five values for two parameters are reported as "Got 3, needed 2"; with too few, the real
// number is reported.
DbResult<void> bind_values(sqlite3_stmt* st, std::vector<Value> values) {
  const int n = sqlite3_bind_parameter_count(st);
  int i = 1;
  int offered = static_cast<int>(values.size());
  for (auto& v : values) {
    if (i > n) {
      offered = i;
      break;
    }
    int rc = SQLITE_OK;
    switch (v.kind()) {
      case Value::Kind::Null: rc = sqlite3_bind_null(st, i); break;
      case Value::Kind::Integer: rc = sqlite3_bind_int64(st, i, v.as_integer()); break;
      case Value::Kind::Real: rc = sqlite3_bind_double(st, i, v.as_real()); break;
      case Value::Kind::Text:
        // SQLite must take its own copy, since `values` is gone when this function returns and the
        // statement is stepped later.
        rc = sqlite3_bind_text64(st, i, v.as_text().data(), v.as_text().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Value::Kind::Blob:
        // Binding a null data pointer would store NULL, so an empty blob is bound as a zero-length
        // one to stay distinct from NULL.
        rc = v.as_blob().empty() ? sqlite3_bind_zeroblob(st, i, 0)
                                 : sqlite3_bind_blob64(st, i, v.as_blob().data(), v.as_blob().size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(st, rc));
    ++i;
  }
  if (offered != n)
    return std::unexpected(DbError::from_sqlite(sqlite::Error{
        SQLITE_RANGE, fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", offered, n)}));
  return {};
}

// Prepares the statement of a lease for a fresh run with these values.
DbResult<void> rebind(sqlite3_stmt* st, std::vector<Value> values) {
  // SQLite refuses to bind to a statement that is still running, so the reset comes first. Its
  // result is ignored because it only repeats the error of the previous run.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return bind_values(st, std::move(values));
}

// Reads a column and passes it to `conv`, whose error is wrapped together with the column index. A
// NULL goes to `conv` like any other value.
template <class T, class F>
DbResult<T> convert(const Row& row, size_t column, F&& conv) {
  auto v = TROV_TRY(row.value(column));
  auto r = conv(std::move(v));
  if (!r) return std::unexpected(DbError::conversion(column, std::move(r.error())));
  return std::move(*r);
}

template <class T, class F>
DbResult<std::optional<T>> convert_opt(const Row& row, size_t column, F&& conv) {
  auto v = TROV_TRY(row.value(column));
  // NULL is answered here and never reaches the converter, so a NULL is not a conversion error for
  // the optional getters.
  if (v.is_null()) return std::nullopt;
  auto r = conv(std::move(v));
  if (!r) return std::unexpected(DbError::conversion(column, std::move(r.error())));
  return std::optional<T>(std::move(*r));
}

}  // namespace

// ---------------------------------------------------------------- pending packs

void PendingPack::add(const Hash& hash, uint8_t kind, BytesView data) {
  // The first copy of a hash wins. Returning early keeps `order` free of duplicates and counts
  // each object's size in `bytes` once.
  if (objects.contains(hash)) return;
  order.push_back(hash);
  objects.emplace(hash, std::pair{kind, Bytes(data)});
  bytes += data.size();
}

// ---------------------------------------------------------------- rows

size_t Row::column_count() const {
  if (pg_) return static_cast<size_t>(libpq().PQnfields(pg_));
  return st_ ? static_cast<size_t>(sqlite3_column_count(st_)) : 0;
}

DbResult<Value> Row::value(size_t column) const {
  if (pg_) return pg_column_value(pg_, row_, column);
  // SQLite leaves reading a column out of range undefined, so the index is checked first.
  if (!st_ || column >= static_cast<size_t>(sqlite3_column_count(st_)))
    return std::unexpected(DbError::invalid_column_index(column));
  int c = static_cast<int>(column);
  switch (sqlite3_column_type(st_, c)) {
    case SQLITE_NULL: return Value();
    case SQLITE_INTEGER: return Value::integer(sqlite3_column_int64(st_, c));
    case SQLITE_FLOAT: return Value::real(sqlite3_column_double(st_, c));
    case SQLITE_TEXT: {
      // The text is fetched before its length, because the fetch may convert the value and the
      // byte count must be that of the converted text.
      const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
      int n = sqlite3_column_bytes(st_, c);
      return Value::text(lossy_utf8(std::string_view(p ? p : "", p ? static_cast<size_t>(n) : 0)));
    }
    default: {
      // SQLite returns a null pointer for a zero-length blob, which becomes empty Bytes rather
      // than a NULL value.
      const void* p = sqlite3_column_blob(st_, c);
      int n = sqlite3_column_bytes(st_, c);
      return Value::blob(p ? Bytes(static_cast<const char*>(p), static_cast<size_t>(n)) : Bytes());
    }
  }
}

DbResult<int64_t> Row::get_i64(size_t c) const { return convert<int64_t>(*this, c, i64_from_value); }
DbResult<std::optional<int64_t>> Row::get_opt_i64(size_t c) const {
  return convert_opt<int64_t>(*this, c, i64_from_value);
}
DbResult<uint32_t> Row::get_u32(size_t c) const { return convert<uint32_t>(*this, c, u32_from_value); }
DbResult<uint8_t> Row::get_u8(size_t c) const { return convert<uint8_t>(*this, c, u8_from_value); }
DbResult<std::string> Row::get_string(size_t c) const { return convert<std::string>(*this, c, string_from_value); }
DbResult<std::optional<std::string>> Row::get_opt_string(size_t c) const {
  return convert_opt<std::string>(*this, c, string_from_value);
}
DbResult<Bytes> Row::get_blob(size_t c) const { return convert<Bytes>(*this, c, blob_from_value); }
DbResult<std::optional<Bytes>> Row::get_opt_blob(size_t c) const {
  return convert_opt<Bytes>(*this, c, blob_from_value);
}
// Any nonzero integer is true. NULL and other kinds are errors, not false.
DbResult<bool> Row::get_bool(size_t c) const {
  auto v = TROV_TRY(value(c));
  if (v.kind() != Value::Kind::Integer)
    return std::unexpected(DbError::conversion(c, fmt::format("expected a boolean, found {}", v.debug())));
  return v.as_integer() != 0;
}

DbResult<int64_t> decode_i64(const Row& r) { return r.get_i64(0); }
DbResult<std::optional<int64_t>> decode_opt_i64(const Row& r) { return r.get_opt_i64(0); }
DbResult<std::string> decode_text(const Row& r) { return r.get_string(0); }
DbResult<std::optional<std::string>> decode_opt_text(const Row& r) { return r.get_opt_string(0); }
DbResult<Bytes> decode_bytes(const Row& r) { return r.get_blob(0); }
DbResult<std::optional<Bytes>> decode_opt_bytes(const Row& r) { return r.get_opt_blob(0); }
DbResult<bool> decode_flag(const Row& r) { return r.get_bool(0); }
DbResult<std::pair<int64_t, bool>> decode_i64_flag(const Row& r) {
  auto a = TROV_TRY(r.get_i64(0));
  auto b = TROV_TRY(r.get_bool(1));
  return std::pair{a, b};
}
DbResult<std::monostate> decode_nothing(const Row&) { return std::monostate{}; }
DbResult<std::vector<Value>> decode_all_values(const Row& r) {
  std::vector<Value> out;
  for (size_t c = 0; c < r.column_count(); ++c) out.push_back(TROV_TRY(r.value(c)));
  return out;
}

// ---------------------------------------------------------------- cursors

Rows::Rows(Rows&& o) noexcept
    : trace_text_(std::exchange(o.trace_text_, std::nullopt)),
      start_(o.start_),
      time_(o.time_),
      rows_(o.rows_),
      lease_(std::move(o.lease_)),
      done_(o.done_),
      pg_(std::move(o.pg_)),
      pos_(o.pos_) {}

// The cursor's own run is finished first, so its trace is recorded and its statement released
// before the new one takes its place.
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    finish();
    // A moved-from optional still counts as holding a value, so it is emptied here; otherwise the
    // source's destructor would record the same trace again.
    trace_text_ = std::exchange(o.trace_text_, std::nullopt);
    start_ = o.start_;
    time_ = o.time_;
    rows_ = o.rows_;
    lease_ = std::move(o.lease_);
    done_ = o.done_;
    pg_ = std::move(o.pg_);
    pos_ = o.pos_;
  }
  return *this;
}

Rows::~Rows() { finish(); }

// Records the trace and lets go of the statement or result. A second call does nothing, since
// everything it tests has been cleared.
void Rows::finish() {
  if (trace_text_) trace::record_elapsed("sql", std::move(*trace_text_), start_, time_, rows_);
  trace_text_.reset();
  // A cursor dropped before its end must reset the statement, which a Stmt may keep alive, or the
  // read would stay open. After the end, advance has already done so, and another reset could
  // disturb a newer run of the same Stmt.
  if (lease_ && !done_) sqlite3_reset(lease_->raw());
  lease_.reset();
  pg_.reset();
}

// Gives a row, an error, or nothing at the end. A SQLite row is a view of the statement's current
// row and holds only until the next call; PostgreSQL rows point into the result that the cursor
// holds.
std::optional<DbResult<Row>> Rows::advance() {
  const bool traced = trace_text_.has_value();
  const auto entry = traced ? Clock::now() : trace::Instant{};
  auto at_end = [&]() -> std::optional<DbResult<Row>> {
    if (traced) time_ += Clock::now() - entry;
    return std::nullopt;
  };
  if (pg_) {
    if (pos_ >= pg_->res.rows()) return at_end();
    if (traced) ++rows_;
    return DbResult<Row>(Row::pg(pg_->res.raw(), pos_++));
  }
  // Stepping a reset statement would run the query again from the start, so done_ keeps later
  // calls at the end.
  if (!lease_ || done_) return at_end();
  sqlite3_stmt* st = lease_->raw();
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    if (traced) {
      time_ += Clock::now() - entry;
      ++rows_;
    }
    return DbResult<Row>(Row::sqlite(st));
  }
  if (rc == SQLITE_DONE) {
    sqlite3_reset(st);
    done_ = true;
    return at_end();
  }
  // The error is taken before the reset. It is reported once; a further call then gives the end.
  DbError e = sqlite_error(st, rc);
  sqlite3_reset(st);
  done_ = true;
  return DbResult<Row>(std::unexpect, std::move(e));
}

// ---------------------------------------------------------------- statements

Stmt::Stmt(Stmt&&) noexcept = default;
Stmt& Stmt::operator=(Stmt&&) noexcept = default;
Stmt::~Stmt() = default;

// On SQLite the cursor shares the statement with this Stmt and nothing is stepped yet, so errors
// in running it appear from advance. Another query on the same Stmt resets the statement under an
// unfinished cursor, so finish one before starting the next. On PostgreSQL the query has run by
// the time this returns.
DbResult<Rows> Stmt::query(Params params) {
  const auto start = Clock::now();
  Rows rows;
  rows.start_ = start;
  if (lease_) {
    TROV_TRY(rebind(lease_->raw(), std::move(params.values())));
    rows.lease_ = lease_;
  } else {
    auto res = TROV_TRY(conn_->pg_client().query(sql_, params.values()));
    rows.pg_ = std::make_shared<detail::PgRows>(detail::PgRows{std::move(res)});
  }
  if (trace_text_) {
    // The text is copied, not moved, so that each further run of this Stmt can be traced too.
    rows.trace_text_ = *trace_text_;
    rows.time_ = Clock::now() - start;
  }
  return rows;
}

// Fetches at most one row through the cursor; any others are dropped with it.
DbResult<bool> Stmt::exists(Params params) {
  auto rows = TROV_TRY(query(std::move(params)));
  auto r = rows.advance();
  if (!r) return false;
  if (!*r) return std::unexpected(std::move(r->error()));
  return true;
}

DbResult<uint64_t> Stmt::execute_untraced(std::vector<Value> values) {
  if (!lease_) return conn_->pg_client().execute(sql_, values);
  sqlite3_stmt* st = lease_->raw();
  TROV_TRY(rebind(st, std::move(values)));
  int rc = sqlite3_step(st);
  // A statement that yields rows, such as one with RETURNING, has to go through query.
  if (rc == SQLITE_ROW) {
    sqlite3_reset(st);
    return std::unexpected(DbError::from_sqlite(
        sqlite::Error{SQLITE_MISUSE, "Execute returned results - did you mean to call query?"}));
  }
  if (rc != SQLITE_DONE) {
    DbError e = sqlite_error(st, rc);
    sqlite3_reset(st);
    return std::unexpected(std::move(e));
  }
  // SQLite updates this count only for INSERT, UPDATE and DELETE. After another kind of statement
  // it still shows the previous count.
  uint64_t changed = static_cast<uint64_t>(sqlite3_changes64(sqlite3_db_handle(st)));
  if (int r = sqlite3_reset(st); r != SQLITE_OK) return std::unexpected(sqlite_error(st, r));
  return changed;
}

// An event is recorded only if tracing was on at prepare and still is now. It is recorded for
// failed runs too.
DbResult<uint64_t> Stmt::execute(Params params) {
  if (!trace_text_ || !trace::is_active()) return execute_untraced(std::move(params.values()));
  std::string what = *trace_text_;
  const auto start = Clock::now();
  auto r = execute_untraced(std::move(params.values()));
  if (auto t = trace::current_thread()) trace::push_event(*t, "sql", std::move(what), start, std::nullopt);
  return r;
}

// ---------------------------------------------------------------- transactions

Tx::~Tx() {
  // Leaving scope without commit or rollback undoes the work; an error from that rollback is
  // dropped, as a destructor cannot return it.
  if (conn_ && !done_) {
    done_ = true;
    (void)conn_->rollback_tx(*this);
  }
}

DbResult<void> Tx::commit() {
  // Set before the attempt, because commit_tx does its own rollback when writing packs or
  // preparing the journal fails, and the destructor must not add a second.
  done_ = true;
  return conn_->commit_tx(*this);
}

DbResult<void> Tx::rollback() {
  done_ = true;
  return conn_->rollback_tx(*this);
}

// ---------------------------------------------------------------- connections

DbResult<std::unique_ptr<Conn>> Conn::open(const std::filesystem::path& file) {
  auto c = sqlite::Connection::open(file, true);
  if (!c) return std::unexpected(DbError::from_sqlite(std::move(c.error())));
  // While the stores stay empty, no journal is written, and a commit with pending objects fails
  // for lack of a pack store.
  return std::make_unique<Conn>(std::make_unique<sqlite::Connection>(std::move(*c)), Stores{});
}

Conn::Conn(std::unique_ptr<sqlite::Connection> sqlite, Stores stores)
    : sqlite_(std::move(sqlite)), stores_(std::move(stores)) {}
Conn::Conn(std::unique_ptr<PgClient> pg, Stores stores) : pg_(std::move(pg)), stores_(std::move(stores)) {}

Conn::~Conn() {
  idle_.clear();  // statements are finalized before the connection closes
}

PgClient& Conn::pg_client() {
  if (!pg_) {
    std::fputs("internal error: entered unreachable code: a pooled connection is Postgres\n", stderr);
    std::abort();
  }
  return *pg_;
}

// Ownership passes to the caller. The connection must run no more SQL afterwards, since a null pg_
// makes it take the SQLite paths.
std::unique_ptr<PgClient> Conn::take_pg_client() { return std::move(pg_); }

sqlite::Connection& Conn::sqlite_connection() { return *sqlite_; }

// Looks for exactly the same SQL text. The match leaves the cache while in use, so preparing one
// text twice at the same time gives two independent statements.
DbResult<std::shared_ptr<detail::Lease>> Conn::take_statement(std::string_view sql) {
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->first == sql) {
      auto lease = std::make_shared<detail::Lease>(this, std::move(it->first), std::move(it->second));
      idle_.erase(it);
      return lease;
    }
  }
  auto st = sqlite_->prepare(sql);
  if (!st) return std::unexpected(DbError::from_sqlite(std::move(st.error())));
  return std::make_shared<detail::Lease>(this, std::string(sql), std::move(*st));
}

void Conn::return_statement(std::string sql, sqlite::Statement st) {
  if (!st.raw()) return;
  for (const auto& e : idle_)
    if (e.first == sql) return;  // one cached statement per text; this one is finalized
  // New entries go to the front, so the one dropped over the limit is the one returned longest
  // ago.
  idle_.emplace_front(std::move(sql), std::move(st));
  if (idle_.size() > SQLITE_STATEMENT_CACHE) idle_.pop_back();
}

// SQLite compiles the text here and reports bad SQL at once; on PostgreSQL only the text is kept,
// and errors wait for the first run. A Stmt prepared while tracing is off stays untraced.
DbResult<Stmt> Conn::prepare(std::string_view sql) {
  Stmt s;
  s.conn_ = this;
  if (trace::is_active()) s.trace_text_ = trace::event_text(sql);
  if (pg_) {
    s.sql_ = std::string(sql);
  } else {
    s.lease_ = TROV_TRY(take_statement(sql));
  }
  return s;
}

DbResult<uint64_t> Conn::execute(std::string_view sql, Params params) {
  auto run = [&]() -> DbResult<uint64_t> {
    if (pg_) return pg_->execute(sql, params.values());
    Stmt s;
    s.conn_ = this;
    s.lease_ = TROV_TRY(take_statement(sql));
    // The untraced form is used because this function records the event itself.
    return s.execute_untraced(std::move(params.values()));
  };
  if (!trace::is_active()) return run();
  const auto start = Clock::now();
  auto r = run();
  if (auto t = trace::current_thread()) trace::push_event(*t, "sql", trace::event_text(sql), start, std::nullopt);
  return r;
}

// Takes a script without parameters and reports no row counts.
DbResult<void> Conn::execute_batch(std::string_view sql) {
  auto run = [&]() -> DbResult<void> {
    if (pg_) return pg_->batch_execute(sql);
    auto r = sqlite_->exec(sql);
    if (!r) return std::unexpected(DbError::from_sqlite(std::move(r.error())));
    return {};
  };
  if (!trace::is_active()) return run();
  const auto start = Clock::now();
  auto r = run();
  if (auto t = trace::current_thread()) trace::push_event(*t, "sql", trace::event_text(sql), start, std::nullopt);
  return r;
}

DbResult<uint64_t> Conn::try_execute(std::string_view sql, Params params) {
  return attempt([&] { return execute(sql, std::move(params)); });
}

DbResult<void> set_read_committed(Conn& conn) {
  if (!conn.is_postgres()) return {};
  return conn.pg_client().set_isolation(false);
}

// SQLite leaves autocommit mode while a transaction is open, so this also sees one begun by plain
// SQL text.
bool Conn::in_transaction() const { return pg_ ? pg_->depth() != 0 : !sqlite_->autocommit(); }

// PostgreSQL transactions nest, and the Tx remembers its level, 1 being the outermost. SQLite has
// no nesting: a second BEGIN inside an open transaction fails.
DbResult<Tx> Conn::begin() {
  if (pg_) {
    uint64_t level = TROV_TRY(pg_->begin());
    return Tx(this, level);
  }
  // A deferred transaction takes no lock until its first read or write.
  if (auto r = sqlite_->exec("BEGIN DEFERRED"); !r) return std::unexpected(DbError::from_sqlite(std::move(r.error())));
  return Tx(this, 0);
}

DbResult<void> Conn::rollback_tx(Tx& tx) {
  // Rolling back a nested level keeps the pending packs and journal records for the outermost
  // transaction to settle.
  if (!pg_ || tx.level_ == 1) reset_tx_state();
  if (pg_) return pg_->rollback(tx.level_);
  // SQLite ends a transaction by itself on some errors, such as a full disk, and a ROLLBACK would
  // then fail. Autocommit being on means there is nothing left to undo.
  if (sqlite_->autocommit()) return {};
  if (auto r = sqlite_->exec("ROLLBACK"); !r) return std::unexpected(DbError::from_sqlite(std::move(r.error())));
  return {};
}

DbResult<void> Conn::commit_tx(Tx& tx) {
  // A nested commit leaves the pending packs alone; they are written when level 1 commits.
  if (pg_ && tx.level_ >= 2) return pg_->commit(tx.level_);
  // Packs are written while the transaction can still be rolled back. This also queues their
  // journal entries, so it must come before pending_journal_ is taken below.
  if (auto f = flush_pending_packs(); !f) {
    (void)rollback_tx(tx);
    return f;
  }
  // PostgreSQL ends here; the journal steps below are for SQLite alone.
  if (pg_) return pg_->commit(1);

  auto entries = std::exchange(pending_journal_, {});
  std::vector<std::pair<int64_t, std::unique_ptr<Journal::Prepared>>> prepared;
  Journal* journal = stores_.journal.get();
  // Prepared groups of a transaction that does not commit must not be replayed.
  auto abort_prepared = [&] {
    for (auto& [project, state] : prepared) journal->abort(*this, project);
  };
  if (journal) {
    // Records are grouped by project, keeping the order within each and the order in which
    // projects first appear: A1, B1, A2 become A with 1 and 2, then B with 1.
    std::vector<int64_t> order;
    std::map<int64_t, std::vector<codec::LogRecord>> groups;
    for (auto& [project, record] : entries) {
      auto [it, fresh] = groups.try_emplace(project);
      if (fresh) order.push_back(project);
      it->second.push_back(std::move(record));
    }
    // All groups are prepared before COMMIT, so a failure can still undo the database changes. The
    // group that failed is not in `prepared`, so only the earlier ones are aborted.
    for (int64_t project : order) {
      auto p = journal->prepare(*this, project, std::move(groups[project]));
      if (!p) {
        (void)rollback_tx(tx);
        // Runs after the rollback, so that the failed transaction is over before abort uses the
        // connection.
        abort_prepared();
        return std::unexpected(std::move(p.error()));
      }
      prepared.emplace_back(project, std::move(*p));
    }
  }
  if (auto r = sqlite_->exec("COMMIT"); !r) {
    // A failed COMMIT, for instance on a busy database, can leave the transaction open, which
    // would make the next BEGIN fail.
    if (!sqlite_->autocommit()) (void)sqlite_->exec("ROLLBACK");
    reset_tx_state();
    if (journal) abort_prepared();
    return std::unexpected(DbError::from_sqlite(std::move(r.error())));
  }
  // Groups are published only once COMMIT has succeeded, in the order they were prepared.
  for (auto& [project, state] : prepared) journal->publish(project, std::move(state));
  return {};
}

// ---------------------------------------------------------------- per-transaction state

DbResult<void> Conn::write_pack(int64_t project, PendingPack pack) {
  // An empty pack passes even without a pack store, so a plain connection can commit transactions
  // that stored no objects.
  if (pack.empty()) return {};
  if (!stores_.packs) return std::unexpected(DbError::other("no pack store is installed"));
  auto written = TROV_TRY(stores_.packs->flush_pending(*this, project, std::move(pack), stores_.journal != nullptr));
  queue_pack_entry(project, std::move(written));
  return {};
}

DbResult<void> Conn::add_pending_object(int64_t project, const Hash& hash, uint8_t kind, BytesView data) {
  auto it = pending_packs_.try_emplace(project).first;
  it->second.add(hash, kind, data);
  // A pack exactly at the limit stays pending; the object that takes it over the limit is written
  // out with it, inside the running transaction.
  if (it->second.bytes <= PENDING_PACK_LIMIT) return {};
  PendingPack pack = std::move(it->second);
  // The entry is erased before writing, so the project's next object starts a new pack.
  pending_packs_.erase(it);
  TROV_TRY(write_pack(project, std::move(pack)));
  if (!stores_.packs) return {};
  // The written objects are no longer found by pending_object, so the store's pack list is
  // refreshed to take them in.
  return stores_.packs->refresh_pack_list(*this, project);
}

// Returns a copy. Nothing found means only that the object is not pending; it may already have
// been written in a pack.
std::optional<std::pair<uint8_t, Bytes>> Conn::pending_object(int64_t project, const Hash& hash) const {
  auto it = pending_packs_.find(project);
  if (it == pending_packs_.end()) return std::nullopt;
  auto o = it->second.objects.find(hash);
  if (o == it->second.objects.end()) return std::nullopt;
  return o->second;
}

std::vector<std::pair<Hash, uint8_t>> Conn::pending_hashes(int64_t project) const {
  std::vector<std::pair<Hash, uint8_t>> out;
  auto it = pending_packs_.find(project);
  if (it == pending_packs_.end()) return out;
  for (const Hash& h : it->second.order) out.emplace_back(h, it->second.objects.at(h).first);
  return out;
}

void Conn::add_pending_delta(int64_t project, const Hash& object, const Hash& base) {
  auto& pack = pending_packs_[project];
  // An object cannot be a delta against itself, and a repeated pair is dropped below. The
  // project's pack entry exists by now either way.
  if (object == base) return;
  auto pair = std::pair{object, base};
  if (std::find(pack.deltas.begin(), pack.deltas.end(), pair) != pack.deltas.end()) return;
  pack.deltas.push_back(pair);
}

DbResult<bool> Conn::refresh_pack_list_once(int64_t project) {
  // Within a transaction, or while in_run_ is set, each project is refreshed once and later calls
  // answer false. The mark is set before the refresh, so one that fails is not tried again;
  // outside, every call refreshes.
  if (in_transaction() || in_run_) {
    if (!packs_refreshed_.insert(project).second) return false;
  }
  if (!stores_.packs) return false;
  TROV_TRY(stores_.packs->refresh_pack_list(*this, project));
  return true;
}

DbResult<void> Conn::flush_pending_packs() {
  // The packs are taken out first, so none stay queued if a write fails. The first failure stops
  // the loop, and commit_tx then rolls back.
  auto packs = std::exchange(pending_packs_, {});
  packs_refreshed_.clear();
  for (auto& [project, pack] : packs) {
    if (auto r = write_pack(project, std::move(pack)); !r)
      return std::unexpected(DbError::other("writing a pack: " + r.error().display()));
  }
  return {};
}

void Conn::queue_journal_entry(int64_t project, codec::LogRecord record) {
  pending_journal_.emplace_back(project, std::move(record));
}

void Conn::queue_pack_entry(int64_t project, std::optional<codec::PackWritten> pack) {
  if (!pack) return;
  // The pack entry goes before the project's first record of another kind, behind its earlier
  // packs, so a reader in order meets packs first. With A-pack1, B-rec, A-rec queued, a new pack
  // of A lands just before A-rec; without such a record it goes last.
  auto it = std::find_if(pending_journal_.begin(), pending_journal_.end(), [&](const auto& e) {
    return e.first == project && !std::holds_alternative<codec::PackWritten>(e.second);
  });
  pending_journal_.insert(it, {project, codec::LogRecord(std::move(*pack))});
}

// Without this, objects and records of an undone transaction would be written by the next commit
// on this connection.
void Conn::reset_tx_state() {
  pending_packs_.clear();
  pending_journal_.clear();
  packs_refreshed_.clear();
}

// False means no retry was arranged, on SQLite or outside a transaction, and the caller must deal
// with the condition itself.
bool Conn::retry_later(std::string message) {
  if (!pg_ || pg_->depth() == 0) return false;
  pg_->offer_retry_cause(std::move(message));
  return true;
}

// ---------------------------------------------------------------- one row

namespace detail {

// Returns the first row together with the owner of its data, because a Row is only a view. Both
// must be kept as long as the row is read; further rows are ignored.
DbResult<std::optional<FirstRow>> first_row(Conn& conn, std::string_view sql, std::vector<Value> values) {
  if (conn.is_postgres()) {
    auto res = TROV_TRY(conn.pg_client().query(sql, values));
    values.clear();
    if (res.rows() == 0) return std::nullopt;
    auto keep = std::make_shared<PgResult>(std::move(res));
    return FirstRow{Row::pg(keep->raw(), 0), keep};
  }
  auto lease = TROV_TRY(conn.take_statement(sql));
  sqlite3_stmt* st = lease->raw();
  TROV_TRY(rebind(st, std::move(values)));
  int rc = sqlite3_step(st);
  // The statement stays on this row without a reset, and the lease keeps it out of the cache until
  // the caller is done.
  if (rc == SQLITE_ROW) return FirstRow{Row::sqlite(st), lease};
  if (rc == SQLITE_DONE) return std::nullopt;
  DbError e = sqlite_error(st, rc);
  sqlite3_reset(st);
  return std::unexpected(std::move(e));
}

}  // namespace detail

}  // namespace trov::sql
