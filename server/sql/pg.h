#pragma once

// PostgreSQL through libpq: one session (PgClient) with its transaction
// bookkeeping (depth, failed flag, retry cause, stop message), its statement
// cache keyed by the untranslated text, the stop check before every
// statement, and the conversion of sql::Value to and from PostgreSQL types.
// Statements are written in the SQLite dialect (?1, ?2 ..., LIKE) and
// translated here ($1, $2 ..., ILIKE).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/sql/error.h"
#include "server/sql/value.h"

struct pg_conn;
struct pg_result;

namespace trov::sql {

// Set by the HTTP side when the client of a request hangs up.
using GoneFlag = std::atomic<bool>;

// Where a database operation was written (file and line); only logged and traced.
struct Location {
  std::string file;
  uint32_t line = 0;
  static Location here(std::source_location l = std::source_location::current()) {
    return Location{l.file_name(), static_cast<uint32_t>(l.line())};
  }
  std::string display() const;
};

// What may stop a transaction: the request's gone flag, where the operation
// was written, and the longest a SERIALIZABLE transaction may run.
struct StopSettings {
  std::shared_ptr<GoneFlag> gone;
  std::optional<Location> caller_location;
  std::optional<std::chrono::nanoseconds> time_limit;
};

// The transaction time limit: TROV_TX_MAX_SECS read once per process
// (trimmed, an optional "+"); 0 is no limit; unset or unreadable is 120 s.
std::optional<std::chrono::seconds> tx_max();
// The same rule on a given value of the variable (null: unset).
std::optional<std::chrono::seconds> parse_tx_max(const char* value);

inline constexpr const char* GONE_MESSAGE =
    "the request this work was for is gone (the client hung up), so it stopped";

// A result of libpq, freed when the last holder lets go.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* r);
  pg_result* raw() const { return res_.get(); }
  int rows() const;

 private:
  std::shared_ptr<pg_result> res_;
};

// The statement text in PostgreSQL's dialect and, for each $k in order, the
// ?n it stands for.
struct Translated {
  std::string text;
  std::vector<uint64_t> map;
};
Translated translate_for_postgres(std::string_view sql);

// One parameter as sent: NULL, or its bytes in binary or text format.
struct EncodedParam {
  bool is_null = false;
  bool binary = true;
  std::string bytes;
};
// Encodes a value for the parameter type (an OID) the server declared.
std::expected<EncodedParam, std::string> encode_param(const Value& v, unsigned type_oid);
// A column of a result row (binary format) as a Value.
DbResult<Value> pg_column_value(pg_result* res, int row, size_t column);

class PgClient {
 public:
  struct Prepared {
    std::string name;
    std::vector<unsigned> param_types;
    std::vector<uint64_t> map;
  };

  // Opens a session with libpq connection keywords and values.
  static DbResult<std::unique_ptr<PgClient>> connect(const std::vector<std::pair<std::string, std::string>>& params);
  explicit PgClient(pg_conn* conn);
  ~PgClient();
  PgClient(const PgClient&) = delete;
  PgClient& operator=(const PgClient&) = delete;

  // Depth 0: "BEGIN ISOLATION LEVEL SERIALIZABLE"; depth d: "SAVEPOINT sp{d+1}".
  DbResult<uint64_t> begin();
  DbResult<void> commit(uint64_t level);
  DbResult<void> rollback(uint64_t level);
  // True: REPEATABLE READ; false: READ COMMITTED.
  DbResult<void> set_isolation(bool repeatable_read);
  // One or more statements without parameters, sent as written.
  DbResult<void> batch_execute(std::string_view sql);
  DbResult<PgResult> query(std::string_view sql, std::span<const Value> values);
  DbResult<uint64_t> execute(std::string_view sql, std::span<const Value> values);
  DbResult<void> check_stop();
  // Records a failed statement in the bookkeeping and gives the error back.
  DbError note_error(DbError e);
  DbResult<std::shared_ptr<const Prepared>> prepare(std::string_view sql);

  bool is_closed() const;
  uint64_t depth() const { return depth_; }
  bool failed() const { return failed_; }
  bool serializable() const { return serializable_; }
  const std::optional<DbError>& retry_cause() const { return retry_cause_; }
  const std::optional<std::string>& stop_message() const { return stop_message_; }
  std::optional<DbError> take_retry_cause() { return std::exchange(retry_cause_, std::nullopt); }
  std::optional<std::string> take_stop_message() { return std::exchange(stop_message_, std::nullopt); }
  // Sets the retry cause to Other(message) unless one is set; true when set.
  bool offer_retry_cause(std::string message);
  void set_stop(StopSettings s) { stop_ = std::move(s); }
  // Clears the stop settings and the stop message (the pool, at give-back).
  void clear_stop();
  // Sends "ROLLBACK" when a transaction is open, ignoring its failure.
  void rollback_if_open();
  size_t cached_statements() const { return statements_.size(); }
  pg_conn* raw() const { return conn_; }

 private:
  DbResult<PgResult> run_prepared(std::string_view sql, std::span<const Value> values, bool want_rows);
  DbResult<void> exec_control(const std::string& sql);

  pg_conn* conn_ = nullptr;
  std::unordered_map<std::string, std::shared_ptr<const Prepared>> statements_;
  uint64_t next_statement_ = 0;
  uint64_t depth_ = 0;
  bool failed_ = false;
  bool serializable_ = false;
  std::optional<DbError> retry_cause_;
  std::optional<std::string> stop_message_;
  std::optional<std::chrono::steady_clock::time_point> begun_at_;
  StopSettings stop_;
};

}  // namespace trov::sql
