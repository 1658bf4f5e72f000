#pragma once

// DbError: the one error of the SQL layer, on either back end.

#include <cstdint>
#include <expected>
#include <string>

#include "core/expected.h"
#include "core/sqlite.h"

namespace trov::sql {

class DbError {
 public:
  enum class Kind { QueryReturnedNoRows, InvalidColumnName, InvalidColumnIndex, Conversion, Sqlite, Postgres, Other };

  static DbError no_rows() { return DbError(Kind::QueryReturnedNoRows); }
  static DbError invalid_column_name(std::string name);
  static DbError invalid_column_index(size_t index);
  static DbError conversion(size_t column, std::string message);
  // Every SQLite failure converts this one way (there is no separate no-rows
  // condition in our SQLite layer: a missing row is reported by the caller).
  static DbError from_sqlite(sqlite::Error e);
  // An error the PostgreSQL server sent, with its SQLSTATE and primary message.
  static DbError postgres(std::string sqlstate, std::string message);
  // An error of the PostgreSQL client itself (no SQLSTATE): a lost
  // connection, a parameter that cannot be encoded.
  static DbError postgres_client(std::string message);
  static DbError other(std::string message);

  Kind kind() const { return kind_; }
  // InvalidColumnIndex, Conversion: the column.
  size_t column() const { return column_; }
  // Conversion, Other, Postgres, Sqlite: the message; InvalidColumnName: the name.
  const std::string& message() const { return message_; }
  // Postgres: the five-character SQLSTATE when the server sent the error, else empty.
  const std::string& sqlstate() const { return sqlstate_; }
  // Sqlite: the result code.
  int sqlite_code() const { return code_; }

  // The text shown to people and embedded in retry causes.
  std::string display() const;
  // The variant name with its fields, for logs.
  std::string debug() const;

  bool operator==(const DbError&) const = default;

 private:
  explicit DbError(Kind k) : kind_(k) {}
  Kind kind_;
  size_t column_ = 0;
  int code_ = 0;
  std::string message_;
  std::string sqlstate_;
};

template <class T>
using DbResult = std::expected<T, DbError>;

// True exactly for a PostgreSQL error sent by the server with SQLSTATE 40001
// (serialization_failure) or 40P01 (deadlock_detected).
bool is_retryable_pg_error(const DbError& e);

}  // namespace trov::sql
