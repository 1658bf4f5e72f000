#pragma once

// Connections, transactions, statements and rows of the server's SQL layer,
// the same calls on SQLite and PostgreSQL. Statements are written once in the
// SQLite dialect with ?1, ?2 ... (translated for PostgreSQL).
//
//   auto conn = TROV_TRY(sql::Conn::open(dir / "trov.db"));        // SQLite
//   // (PostgreSQL: a Conn comes from sql::Pool::get, see server/sql/db.h,
//   //  and operations normally run through sql::run_blocking.)
//   auto tx = TROV_TRY(conn->begin());                            // BEGIN / SAVEPOINT
//   TROV_TRY(conn->execute("INSERT INTO t (id, name) VALUES (?1, ?2)", {7, "ann"}));
//   int64_t n = TROV_TRY(sql::query_row(*conn, "SELECT COUNT(*) FROM t WHERE name = ?1",
//                                       "ann", sql::decode_i64));
//   auto st = TROV_TRY(conn->prepare("SELECT id, name FROM t ORDER BY id"));
//   auto rows = TROV_TRY(st.query_map({}, [](const sql::Row& r) -> sql::DbResult<int64_t> {
//     return r.get_i64(0);
//   }));
//   std::vector<int64_t> ids = TROV_TRY(rows.collect());
//   // or in one call: TROV_TRY(sql::query_all(*conn, "SELECT id FROM t", {}, sql::decode_i64));
//   TROV_TRY(tx.commit());                                        // dropped: rolled back
//
// A statement whose failure the caller means to survive runs through
// Conn::attempt / Conn::try_execute: on PostgreSQL inside a transaction it
// runs in a savepoint, so the failure does not abort the whole transaction.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/hash.h"
#include "core/log_record.h"
#include "core/sqlite.h"
#include "server/sql/error.h"
#include "server/sql/trace.h"
#include "server/sql/value.h"

struct sqlite3_stmt;
struct pg_result;

namespace trov::sql {

class Conn;
class PgClient;

// ---------------------------------------------------------------- stores

// Objects written in the open transaction that are not yet in a pack.
struct PendingPack {
  std::vector<Hash> order;
  std::vector<std::pair<Hash, Hash>> deltas;
  std::unordered_map<Hash, std::pair<uint8_t, Bytes>, HashHasher> objects;
  uint64_t bytes = 0;

  // Keeps the first data given for a hash; counts its length once.
  void add(const Hash& hash, uint8_t kind, BytesView data);
  bool empty() const { return objects.empty() && deltas.empty(); }
};

// Where changeset records live; the object store supplies it.
class RecordStore {
 public:
  virtual ~RecordStore() = default;
};

// The pack store as the SQL layer calls it; the object store supplies it.
class PackStore {
 public:
  virtual ~PackStore() = default;
  virtual bool enabled() const = 0;
  // Writes a project's pending objects as one pack; the record of the written
  // pack, or none when there was nothing to write.
  virtual DbResult<std::optional<codec::PackWritten>> flush_pending(Conn& conn, int64_t project, PendingPack pack,
                                                                    bool journal) = 0;
  // Loads the project's pack-list entries that are new since the last read.
  virtual DbResult<void> refresh_pack_list(Conn& conn, int64_t project) = 0;
  // One fold of the project's loose rows into a pack through this connection
  // (collect, write, record the folded rows): the rows folded, 0 for none.
  virtual DbResult<uint64_t> fold_project(Conn& conn, int64_t project, uint64_t budget) { return 0; }
  // One merge step of the project's packs within the budget: false when
  // there was nothing to merge.
  virtual DbResult<bool> repack_project(Conn& conn, int64_t project, uint64_t budget) { return false; }
};

// The per-database journal (SQLite with the journal on); the landing engine supplies it.
class Journal {
 public:
  // What prepare wrote ahead of the commit, handed to publish.
  struct Prepared {
    virtual ~Prepared() = default;
  };
  virtual ~Journal() = default;
  virtual DbResult<std::unique_ptr<Prepared>> prepare(Conn& conn, int64_t project,
                                                      std::vector<codec::LogRecord> records) = 0;
  virtual void publish(int64_t project, std::unique_ptr<Prepared> prepared) = 0;
  // After a failed COMMIT: drops the cached state and applies the journal again.
  virtual void abort(Conn& conn, int64_t project) = 0;
};

// The shared handles every Conn carries.
struct Stores {
  std::shared_ptr<RecordStore> records;
  std::shared_ptr<PackStore> packs;
  std::shared_ptr<Journal> journal;
};

// Pending packs are written out early beyond this many bytes of data.
inline constexpr uint64_t PENDING_PACK_LIMIT = 67108864;

// ---------------------------------------------------------------- rows

// A borrowed view of one result row; valid until the next step.
class Row {
 public:
  Row() = default;
  static Row sqlite(sqlite3_stmt* st) {
    Row r;
    r.st_ = st;
    return r;
  }
  static Row pg(pg_result* res, int row) {
    Row r;
    r.pg_ = res;
    r.row_ = row;
    return r;
  }

  size_t column_count() const;
  DbResult<Value> value(size_t column) const;

  DbResult<int64_t> get_i64(size_t column) const;
  DbResult<std::optional<int64_t>> get_opt_i64(size_t column) const;
  DbResult<uint32_t> get_u32(size_t column) const;
  DbResult<uint8_t> get_u8(size_t column) const;
  DbResult<std::string> get_string(size_t column) const;
  DbResult<std::optional<std::string>> get_opt_string(size_t column) const;
  DbResult<Bytes> get_blob(size_t column) const;
  DbResult<std::optional<Bytes>> get_opt_blob(size_t column) const;
  DbResult<bool> get_bool(size_t column) const;

 private:
  sqlite3_stmt* st_ = nullptr;
  pg_result* pg_ = nullptr;
  int row_ = 0;
};

// The scalar row shapes of single-row reads (column 0; column 1 too for the
// integer-and-flag shape).
DbResult<int64_t> decode_i64(const Row& r);
DbResult<std::optional<int64_t>> decode_opt_i64(const Row& r);
DbResult<std::string> decode_text(const Row& r);
DbResult<std::optional<std::string>> decode_opt_text(const Row& r);
DbResult<Bytes> decode_bytes(const Row& r);
DbResult<std::optional<Bytes>> decode_opt_bytes(const Row& r);
DbResult<bool> decode_flag(const Row& r);
DbResult<std::pair<int64_t, bool>> decode_i64_flag(const Row& r);
DbResult<std::monostate> decode_nothing(const Row& r);
// Every column of the row as a Value.
DbResult<std::vector<Value>> decode_all_values(const Row& r);

namespace detail {
// A SQLite statement taken from a connection's cache; goes back when the
// last holder lets go.
struct Lease;
struct PgRows;
}  // namespace detail

// The cursor of a query: SQLite steps the statement one row at a time;
// PostgreSQL walks the rows fetched in one exchange. When dropped it records
// one "sql" trace event (if the statement was prepared under a trace).
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // The next row (nullopt at the end), or the step's error.
  std::optional<DbResult<Row>> advance();
  // The next row mapped, nullopt at the end.
  template <class F>
  auto next(F&& mapper) -> std::optional<std::invoke_result_t<F&, const Row&>> {
    auto r = advance();
    if (!r) return std::nullopt;
    if (!*r) return std::invoke_result_t<F&, const Row&>(std::unexpect, std::move(r->error()));
    return mapper(**r);
  }
  uint64_t row_count() const { return rows_; }

 private:
  friend class Stmt;
  Rows() = default;
  void finish();

  std::optional<std::string> trace_text_;
  trace::Instant start_{};
  trace::Clock::duration time_{};
  uint64_t rows_ = 0;
  // SQLite
  std::shared_ptr<detail::Lease> lease_;
  bool done_ = false;
  // PostgreSQL
  std::shared_ptr<detail::PgRows> pg_;
  int pos_ = 0;
};

// A cursor paired with its row mapper (a function of a Row giving DbResult<T>).
template <class F>
class MappedRows {
 public:
  using Result = std::invoke_result_t<F&, const Row&>;
  using T = typename Result::value_type;

  MappedRows(Rows rows, F mapper) : rows_(std::move(rows)), mapper_(std::move(mapper)) {}
  std::optional<Result> next() { return rows_.next(mapper_); }
  // Every record in row order, or the first error.
  DbResult<std::vector<T>> collect() {
    std::vector<T> out;
    while (auto r = next()) {
      if (!*r) return std::unexpected(std::move(r->error()));
      out.push_back(std::move(**r));
    }
    return out;
  }
  const Rows& rows() const { return rows_; }

 private:
  Rows rows_;
  F mapper_;
};

// ---------------------------------------------------------------- statements

class Stmt {
 public:
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  ~Stmt();

  DbResult<Rows> query(Params params = {});
  DbResult<Rows> query_no_params() { return query(); }
  DbResult<Rows> query_i64(int64_t v) { return query(v); }
  template <class F>
  DbResult<MappedRows<std::decay_t<F>>> query_map(Params params, F&& mapper) {
    auto rows = TROV_TRY(query(std::move(params)));
    return MappedRows<std::decay_t<F>>(std::move(rows), std::forward<F>(mapper));
  }
  // Whether the query gives at least one row.
  DbResult<bool> exists(Params params = {});
  // Runs a statement that gives no rows; the number of rows changed.
  DbResult<uint64_t> execute(Params params = {});

  const std::optional<std::string>& trace_text() const { return trace_text_; }

 private:
  friend class Conn;
  Stmt() = default;
  DbResult<uint64_t> execute_untraced(std::vector<Value> values);

  Conn* conn_ = nullptr;
  std::optional<std::string> trace_text_;
  std::shared_ptr<detail::Lease> lease_;  // SQLite
  std::string sql_;                       // PostgreSQL
};

// ---------------------------------------------------------------- transactions

// A transaction (SQLite) or savepoint (PostgreSQL inside the runner's
// transaction). Dropped without commit or rollback, it is rolled back.
class Tx {
 public:
  Tx(Tx&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)), level_(o.level_), done_(o.done_) {}
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  DbResult<void> commit();
  DbResult<void> rollback();
  // 0 on SQLite; the nesting depth on PostgreSQL (1 top level, n: savepoint sp{n}).
  uint64_t level() const { return level_; }

 private:
  friend class Conn;
  Tx(Conn* c, uint64_t level) : conn_(c), level_(level) {}
  Conn* conn_;
  uint64_t level_;
  bool done_ = false;
};

namespace detail {
// The first row of a statement (nullopt: none), with what keeps it alive.
struct FirstRow {
  Row row;
  std::shared_ptr<void> keep;
};
DbResult<std::optional<FirstRow>> first_row(Conn& conn, std::string_view sql, std::vector<Value> values);
}  // namespace detail

// ---------------------------------------------------------------- connections

class Conn {
 public:
  enum class Backend { Sqlite, Postgres };

  // Opens a SQLite database (read-write, create, URI names, no mutex).
  static DbResult<std::unique_ptr<Conn>> open(const std::filesystem::path& file);
  Conn(std::unique_ptr<sqlite::Connection> sqlite, Stores stores);
  Conn(std::unique_ptr<PgClient> pg, Stores stores);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Backend backend() const { return pg_ ? Backend::Postgres : Backend::Sqlite; }
  bool is_postgres() const { return pg_ != nullptr; }
  // The PostgreSQL client; asking a SQLite connection is a programming error.
  PgClient& pg_client();
  std::unique_ptr<PgClient> take_pg_client();
  sqlite::Connection& sqlite_connection();

  DbResult<Tx> begin();
  bool in_transaction() const;

  DbResult<Stmt> prepare(std::string_view sql);
  // One statement without result rows: the number of rows changed.
  DbResult<uint64_t> execute(std::string_view sql, Params params = {});
  // One or more statements without parameters, as written.
  DbResult<void> execute_batch(std::string_view sql);
  // prepare() and Stmt::query_map() in one; the cursor keeps its statement.
  template <class F>
  DbResult<MappedRows<std::decay_t<F>>> query_map(std::string_view sql, Params params, F&& mapper) {
    auto st = TROV_TRY(prepare(sql));
    return st.query_map(std::move(params), std::forward<F>(mapper));
  }

  // Runs `work` so that its failure leaves the surrounding transaction usable:
  // on PostgreSQL inside a transaction it runs in a savepoint that is released
  // on success and rolled back on failure; elsewhere it just runs.
  template <class F>
  auto attempt(F&& work) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (!is_postgres() || !in_transaction()) return work();
    auto tx = begin();
    if (!tx) return R(std::unexpect, std::move(tx.error()));
    R r = work();
    if (r) {
      if (auto c = tx->commit(); !c) return R(std::unexpect, std::move(c.error()));
    } else {
      (void)tx->rollback();
    }
    return r;
  }
  // execute() through attempt().
  DbResult<uint64_t> try_execute(std::string_view sql, Params params = {});

  // Per-transaction state: pending objects, journal entries, refreshed packs.
  DbResult<void> add_pending_object(int64_t project, const Hash& hash, uint8_t kind, BytesView data);
  std::optional<std::pair<uint8_t, Bytes>> pending_object(int64_t project, const Hash& hash) const;
  std::vector<std::pair<Hash, uint8_t>> pending_hashes(int64_t project) const;
  void add_pending_delta(int64_t project, const Hash& object, const Hash& base);
  DbResult<bool> refresh_pack_list_once(int64_t project);
  DbResult<void> flush_pending_packs();
  void queue_journal_entry(int64_t project, codec::LogRecord record);
  void queue_pack_entry(int64_t project, std::optional<codec::PackWritten> pack);
  const std::vector<std::pair<int64_t, codec::LogRecord>>& pending_journal() const { return pending_journal_; }
  void reset_tx_state();
  // PostgreSQL inside a transaction: asks the runner to run the whole
  // transaction again (the first cause wins). Elsewhere: false, nothing changes.
  bool retry_later(std::string message);

  const Stores& stores() const { return stores_; }
  void set_stores(Stores s) { stores_ = std::move(s); }
  void set_journal(std::shared_ptr<Journal> j) { stores_.journal = std::move(j); }

  bool in_run() const { return in_run_; }
  void set_in_run(bool v) { in_run_ = v; }
  bool read_only() const { return read_only_; }
  void set_read_only(bool v) { read_only_ = v; }
  // Projections on a connection with this mark are kept in memory (the
  // process-wide memo) and never written. Clear unless the operation that
  // builds the changeset list page sets it; the runner clears it around
  // every operation.
  bool no_write() const { return no_write_; }
  void set_no_write(bool v) { no_write_ = v; }
  void clear_packs_refreshed() { packs_refreshed_.clear(); }

 private:
  friend class Stmt;
  friend class Tx;
  friend struct detail::Lease;
  friend DbResult<std::optional<detail::FirstRow>> detail::first_row(Conn&, std::string_view, std::vector<Value>);
  DbResult<std::shared_ptr<detail::Lease>> take_statement(std::string_view sql);
  void return_statement(std::string sql, sqlite::Statement st);
  DbResult<void> commit_tx(Tx& tx);
  DbResult<void> rollback_tx(Tx& tx);
  DbResult<void> write_pack(int64_t project, PendingPack pack);

  std::unique_ptr<sqlite::Connection> sqlite_;
  std::unique_ptr<PgClient> pg_;
  Stores stores_;
  // Idle prepared SQLite statements, most recently used first; at most 16.
  std::list<std::pair<std::string, sqlite::Statement>> idle_;
  std::vector<std::pair<int64_t, codec::LogRecord>> pending_journal_;
  std::map<int64_t, PendingPack> pending_packs_;
  std::set<int64_t> packs_refreshed_;
  bool in_run_ = false;
  bool read_only_ = false;
  bool no_write_ = false;
};

inline constexpr size_t SQLITE_STATEMENT_CACHE = 16;

// PostgreSQL: lowers the open transaction to READ COMMITTED (which also takes
// it out of the TROV_TX_MAX_SECS limit) as its first statement; SQLite: nothing.
DbResult<void> set_read_committed(Conn& conn);

// Runs one statement that is expected to give a row and maps its first row;
// no row is DbError::QueryReturnedNoRows. With a trace active it records one
// "sql" event (rows 1 for a value, 0 otherwise) when the statement ran.
template <class F>
auto query_row(Conn& conn, std::string_view sql, Params params, F&& mapper) -> std::invoke_result_t<F&, const Row&> {
  using R = std::invoke_result_t<F&, const Row&>;
  const bool traced = trace::is_active();
  const trace::Instant start = traced ? trace::Clock::now() : trace::Instant{};
  auto first = detail::first_row(conn, sql, std::move(params.values()));
  if (!first) return R(std::unexpect, std::move(first.error()));  // did not run: no event
  R out = *first ? mapper((*first)->row) : R(std::unexpect, DbError::no_rows());
  first->reset();
  if (traced) trace::record_sql("sql", sql, start, out ? 1 : 0);
  return out;
}

// Every row of a statement mapped, in row order, or the first error.
template <class F>
  requires std::invocable<std::decay_t<F>&, const Row&>
auto query_all(Conn& conn, std::string_view sql, Params params, F&& mapper)
    -> DbResult<std::vector<typename MappedRows<std::decay_t<F>>::T>> {
  auto rows = TROV_TRY(conn.query_map(sql, std::move(params), std::forward<F>(mapper)));
  return rows.collect();
}

}  // namespace trov::sql
