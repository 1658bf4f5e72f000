#pragma once

// The server's database handle and the blocking-operation runner. An
// operation is a function of a Conn returning std::expected<T, E>, where E can
// be made from a DbError. On SQLite the runner locks the one connection and
// runs it once; on PostgreSQL it takes a pooled connection, runs it inside a
// SERIALIZABLE transaction, writes the pending packs and commits, and runs the
// whole transaction again (at most 8 attempts) after a serialization failure,
// a deadlock or a request from the operation (Conn::retry_later).
//
//   auto db = TROV_TRY(sql::Db::open_sqlite(dir / "trov.db"));
//   //  or: TROV_TRY(sql::Db::postgres("postgresql://...", 16, stores));
//   auto n = sql::run_blocking(db, sql::StopContext::worker(), false,
//       [&](sql::Conn& c) -> sql::DbResult<int64_t> {
//         return sql::query_row(c, "SELECT COUNT(*) FROM projects", {}, sql::decode_i64);
//       });
//
// The runner is synchronous: the HTTP side posts it onto its blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "server/sql/conn.h"
#include "server/sql/error.h"
#include "server/sql/metrics.h"
#include "server/sql/pg.h"
#include "server/sql/pool.h"
#include "server/sql/trace.h"

namespace trov::sql {

// The one SQLite connection of a server, behind its mutex.
struct SqliteSide {
  std::mutex mu;
  std::unique_ptr<Conn> conn;
};

class Db {
 public:
  static Db sqlite(std::unique_ptr<Conn> conn);
  static DbResult<Db> open_sqlite(const std::filesystem::path& file);
  static DbResult<Db> postgres(std::string_view url, size_t max_open, Stores stores);

  bool is_postgres() const { return pool_ != nullptr; }
  Pool& pool() const { return *pool_; }
  SqliteSide& sqlite_side() const { return *sqlite_; }

 private:
  std::shared_ptr<SqliteSide> sqlite_;
  std::shared_ptr<Pool> pool_;
};

// What may stop a run: the request's gone flag, where the operation was
// written, and the transaction time limit.
struct StopContext {
  std::shared_ptr<GoneFlag> gone;
  std::optional<Location> caller;
  std::optional<std::chrono::nanoseconds> limit;
  // PostgreSQL: operations given one key run one after another, each attempt
  // under a session lock on it taken before the transaction begins, instead
  // of failing each other's serializable transactions until the retries run
  // out. SQLite runs one operation at a time anyway.
  std::optional<int64_t> serialize;

  // Start-up reads: nothing stops them.
  static StopContext none() { return {}; }
  // Background workers: a flag nothing sets, and TROV_TX_MAX_SECS.
  static StopContext worker(Location caller = Location::here());
  // An HTTP request's work.
  static StopContext request(std::shared_ptr<GoneFlag> gone, Location caller = Location::here());
};

// True when the flag exists and is set.
inline bool request_gone(const std::shared_ptr<GoneFlag>& gone) { return gone && gone->load(); }

inline constexpr int MAX_ATTEMPTS = 8;
inline constexpr const char* STATEMENT_FAILED_MESSAGE =
    "a statement failed inside the transaction, which was rolled back";

// The pause before retry number r (1..7): 5 << min(r, 6) ms plus 0 to 19 ms.
std::chrono::milliseconds retry_pause(int r);

namespace detail {

template <class E>
E to_error(DbError e) {
  if constexpr (std::is_same_v<E, DbError>)
    return e;
  else
    return E(std::move(e));
}

// Clears the run flags of the SQLite connection before and after an operation.
class SqliteRun {
 public:
  SqliteRun(Conn& c, bool read_only) : c_(c) {
    c_.clear_packs_refreshed();
    c_.set_in_run(true);
    c_.set_read_only(read_only);
    c_.set_no_write(false);
  }
  ~SqliteRun() {
    c_.set_in_run(false);
    c_.set_no_write(false);
    c_.clear_packs_refreshed();
  }

 private:
  Conn& c_;
};

// Installs the stop settings and begins; an error when BEGIN failed (retry:
// whether that failure is retryable).
struct BeginFailure {
  bool retry;
  DbError error;
};
std::optional<BeginFailure> attempt_begin(Conn& c, const StopContext& stop);

// Ends the attempt's transaction after the operation (op_ok: whether it gave
// a value): commit, or roll back and say why.
struct AttemptEnd {
  enum class Action { Committed, Retry, Fail, KeepError } action;
  std::optional<DbError> error;
};
AttemptEnd attempt_end(Conn& c, bool op_ok);
void log_retry(const DbError& cause);

}  // namespace detail

namespace detail {
// Holds the PostgreSQL session advisory lock on `key` (when given) for as
// long as it lives; error() tells why it could not be taken.
class SessionLock {
 public:
  SessionLock(Conn& c, std::optional<int64_t> key);
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  const std::optional<DbError>& error() const { return error_; }

 private:
  Conn& c_;
  std::optional<int64_t> key_;
  std::optional<DbError> error_;
};
}  // namespace detail

template <class R>
struct AttemptOutcome {
  std::optional<R> done;        // the operation's result, after COMMIT or ROLLBACK
  std::optional<DbError> retry;  // run the whole transaction again
};

// One PostgreSQL transaction on one pooled connection.
template <class F>
auto run_attempt(PooledConn& pc, const StopContext& stop, bool read_only, F& op)
    -> AttemptOutcome<std::invoke_result_t<F&, Conn&>> {
  using R = std::invoke_result_t<F&, Conn&>;
  using E = typename R::error_type;
  Conn& c = pc.conn();
  if (auto failed = detail::attempt_begin(c, stop)) {
    if (failed->retry) return {std::nullopt, std::move(failed->error)};
    return {R(std::unexpect, detail::to_error<E>(std::move(failed->error))), std::nullopt};
  }
  c.set_read_only(read_only);
  c.set_no_write(false);
  R r = op(c);
  if (!r) {
    c.reset_tx_state();
  } else if (auto f = c.flush_pending_packs(); !f) {
    r = R(std::unexpect, detail::to_error<E>(std::move(f.error())));
  }
  auto end = detail::attempt_end(c, r.has_value());
  switch (end.action) {
    case detail::AttemptEnd::Action::Committed:
    case detail::AttemptEnd::Action::KeepError: return {std::move(r), std::nullopt};
    case detail::AttemptEnd::Action::Retry: return {std::nullopt, std::move(end.error)};
    case detail::AttemptEnd::Action::Fail: break;
  }
  return {R(std::unexpect, detail::to_error<E>(std::move(*end.error))), std::nullopt};
}

// Runs one database operation on the calling (blocking) thread.
template <class F>
auto run_blocking(const Db& db, const StopContext& stop, bool read_only, F&& op) -> std::invoke_result_t<F&, Conn&> {
  using R = std::invoke_result_t<F&, Conn&>;
  using E = typename R::error_type;
  if (request_gone(stop.gone)) return R(std::unexpect, detail::to_error<E>(DbError::other(GONE_MESSAGE)));
  if (!db.is_postgres()) {
    SqliteSide& side = db.sqlite_side();
    const auto start = trace::Clock::now();
    std::lock_guard lock(side.mu);
    trace::record_sqlite_wait("wait", start);
    detail::SqliteRun run(*side.conn, read_only);
    return op(*side.conn);
  }
  for (int attempt = 1;; ++attempt) {
    const auto start = trace::Clock::now();
    auto pc = db.pool().get();
    if (!pc) return R(std::unexpect, detail::to_error<E>(std::move(pc.error())));
    trace::record_pool_wait("wait", start);
    std::optional<DbError> retry;
    {
      detail::SessionLock serialized(pc->conn(), stop.serialize);
      if (serialized.error()) return R(std::unexpect, detail::to_error<E>(*serialized.error()));
      auto outcome = run_attempt(*pc, stop, read_only, op);
      if (outcome.done) return std::move(*outcome.done);
      retry = std::move(outcome.retry);
    }
    DbError cause = std::move(*retry);
    if (request_gone(stop.gone)) return R(std::unexpect, detail::to_error<E>(DbError::other(GONE_MESSAGE)));
    if (attempt == MAX_ATTEMPTS) {
      metrics().retries_exhausted.fetch_add(1, std::memory_order_relaxed);
      return R(std::unexpect, detail::to_error<E>(std::move(cause)));
    }
    metrics().retries.fetch_add(1, std::memory_order_relaxed);
    trace::record_retry("retry", cause, trace::Clock::now());
    detail::log_retry(cause);
    std::this_thread::sleep_for(retry_pause(attempt));
  }
}

// run_blocking with a request's trace installed on this thread for the run,
// followed by its "run" event ("{file}:{line}").
template <class F>
auto run_traced(const Db& db, const StopContext& stop, bool read_only, trace::TracePtr trace, F&& op)
    -> std::invoke_result_t<F&, Conn&> {
  trace::Scope scope(std::move(trace));
  const auto start = trace::Clock::now();
  auto r = run_blocking(db, stop, read_only, op);
  if (stop.caller)
    trace::record_run("run", stop.caller->file, stop.caller->line, start);
  else
    trace::record_run("run", "", 0, start);
  return r;
}

}  // namespace trov::sql
