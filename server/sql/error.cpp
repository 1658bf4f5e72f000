/*
 * Builds DbError values and turns them into text. Each factory sets the kind and just the fields
 * that kind uses, leaving the others at their defaults, and display() and debug() switch on the
 * kind to pick the same fields back out. The retry test reads the kind and SQLSTATE, so what a
 * factory stores also decides whether a transaction is run again.
 */
#include "server/sql/error.h"

#include <fmt/format.h>

namespace trov::sql {

DbError DbError::invalid_column_name(std::string name) {
  // The message field holds the bare name here; display() adds the words around it.
  DbError e(Kind::InvalidColumnName);
  e.message_ = std::move(name);
  return e;
}

DbError DbError::invalid_column_index(size_t index) {
  DbError e(Kind::InvalidColumnIndex);
  e.column_ = index;
  return e;
}

DbError DbError::conversion(size_t column, std::string message) {
  DbError e(Kind::Conversion);
  e.column_ = column;
  e.message_ = std::move(message);
  return e;
}

DbError DbError::from_sqlite(sqlite::Error s) {
  DbError e(Kind::Sqlite);
  e.code_ = s.code;
  e.message_ = std::move(s.message);
  return e;
}

DbError DbError::postgres(std::string sqlstate, std::string message) {
  DbError e(Kind::Postgres);
  e.sqlstate_ = std::move(sqlstate);
  e.message_ = std::move(message);
  return e;
}

// sqlstate_ stays empty, so display() prints the message without a prefix and
// is_retryable_pg_error is false, even for a lost connection.
DbError DbError::postgres_client(std::string message) {
  DbError e(Kind::Postgres);
  e.message_ = std::move(message);
  return e;
}

DbError DbError::other(std::string message) {
  DbError e(Kind::Other);
  e.message_ = std::move(message);
  return e;
}

std::string DbError::display() const {
  switch (kind_) {
    case Kind::QueryReturnedNoRows: return "query returned no rows";
    case Kind::InvalidColumnName: return fmt::format("no column named {}", message_);
    case Kind::InvalidColumnIndex: return fmt::format("no column {}", column_);
    case Kind::Conversion: return fmt::format("column {}: {}", column_, message_);
    case Kind::Sqlite: return message_;
    // With SQLSTATE 40P01 and message "deadlock detected" this gives "40P01: deadlock detected".
    case Kind::Postgres: return sqlstate_.empty() ? message_ : fmt::format("{}: {}", sqlstate_, message_);
    case Kind::Other: return message_;
  }
  return message_;
}

std::string DbError::debug() const {
  switch (kind_) {
    case Kind::QueryReturnedNoRows: return "QueryReturnedNoRows";
    // The {:?} format puts the text in quotes and escapes control characters, which keeps a
    // message with line breaks on one log line.
    case Kind::InvalidColumnName: return fmt::format("InvalidColumnName({:?})", message_);
    case Kind::InvalidColumnIndex: return fmt::format("InvalidColumnIndex({})", column_);
    case Kind::Conversion: return fmt::format("Conversion({}, {:?})", column_, message_);
    case Kind::Sqlite: return fmt::format("Sqlite({}, {:?})", code_, message_);
    case Kind::Postgres: return fmt::format("Postgres({:?}, {:?})", sqlstate_, message_);
    case Kind::Other: return fmt::format("Other({:?})", message_);
  }
  return {};
}

bool is_retryable_pg_error(const DbError& e) {
  return e.kind() == DbError::Kind::Postgres && (e.sqlstate() == "40001" || e.sqlstate() == "40P01");
}

}  // namespace trov::sql
