/*
 * Builds database handles over one SQLite connection or a PostgreSQL pool, and supplies the begin,
 * end and back-off steps of a retried PostgreSQL transaction. A StopContext carries the gone flag,
 * caller and limit, which attempt_begin sets on the client before it begins. After the operation,
 * attempt_end settles the attempt as committed, failed or to be retried.
 */
#include "server/sql/db.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace trov::sql {

Db Db::sqlite(std::unique_ptr<Conn> conn) {
  Db db;
  db.sqlite_ = std::make_shared<SqliteSide>();
  db.sqlite_->conn = std::move(conn);
  return db;
}

DbResult<Db> Db::open_sqlite(const std::filesystem::path& file) {
  auto conn = TROV_TRY(Conn::open(file));
  return sqlite(std::move(conn));
}

DbResult<Db> Db::postgres(std::string_view url, size_t max_open, Stores stores) {
  Db db;
  db.pool_ = TROV_TRY(Pool::create(url, max_open, std::move(stores)));
  return db;
}

StopContext StopContext::worker(Location caller) {
  StopContext s;
  s.gone = std::make_shared<GoneFlag>(false);
  s.caller = std::move(caller);
  if (auto limit = tx_max()) s.limit = *limit;
  return s;
}

StopContext StopContext::request(std::shared_ptr<GoneFlag> gone, Location caller) {
  StopContext s;
  s.gone = std::move(gone);
  s.caller = std::move(caller);
  if (auto limit = tx_max()) s.limit = *limit;
  return s;
}

std::chrono::milliseconds retry_pause(int r) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The base doubles from 5 ms and stops growing at r = 6, plus 0 to 19 ms of jitter so that
  // colliding transactions spread out: r = 0 gives 5 to 24 ms, r = 6 or more 320 to 339 ms.
  return std::chrono::milliseconds((5 << std::min(r, 6)) + static_cast<int>(rng() % 20));
}

namespace detail {

std::optional<BeginFailure> attempt_begin(Conn& c, const StopContext& stop) {
  PgClient& pg = c.pg_client();
  pg.set_stop(StopSettings{stop.gone, stop.caller, stop.limit});
  auto level = pg.begin();
  if (level) return std::nullopt;
  bool retry = is_retryable_pg_error(level.error());
  return BeginFailure{retry, std::move(level.error())};
}

AttemptEnd attempt_end(Conn& c, bool op_ok) {
  PgClient& pg = c.pg_client();
  auto stop = pg.take_stop_message();
  auto cause = pg.take_retry_cause();
  auto rollback = [&] { (void)pg.rollback(1); };
  // A stop outranks a retry cause, so a stopped operation is not run again.
  if (stop) {
    rollback();
    return {AttemptEnd::Action::Fail, DbError::other(std::move(*stop))};
  }
  if (cause) {
    rollback();
    return {AttemptEnd::Action::Retry, std::move(*cause)};
  }
  if (!op_ok) {
    rollback();
    return {AttemptEnd::Action::KeepError, std::nullopt};
  }
  // The operation reported success despite a failed statement; PostgreSQL would turn a COMMIT here
  // into a rollback.
  if (pg.failed()) {
    rollback();
    return {AttemptEnd::Action::Fail, DbError::other(STATEMENT_FAILED_MESSAGE)};
  }
  auto committed = pg.commit(1);
  if (committed) return {AttemptEnd::Action::Committed, std::nullopt};
  // Looks for a cause again because the commit itself can raise one.
  if (pg.take_retry_cause()) return {AttemptEnd::Action::Retry, std::move(committed.error())};
  return {AttemptEnd::Action::Fail, std::move(committed.error())};
}

void log_retry(const DbError& cause) { spdlog::debug("retrying a transaction after: {}", cause.display()); }

SessionLock::SessionLock(Conn& c, std::optional<int64_t> key) : c_(c) {
  if (!key || !c.is_postgres()) return;
  if (auto r = c.execute_batch(fmt::format("SELECT pg_advisory_lock({})", *key)); !r) {
    error_ = std::move(r).error();
    return;
  }
  // Set only once the lock is held, so the destructor never unlocks one it did not take.
  key_ = key;
}

SessionLock::~SessionLock() {
  // A connection that lost its session loses the lock with it.
  if (key_) (void)c_.execute_batch(fmt::format("SELECT pg_advisory_unlock({})", *key_));
}

}  // namespace detail

}  // namespace trov::sql
