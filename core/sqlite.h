#pragma once

// A thin owning layer over the SQLite C API: a connection with a cache of
// prepared statements, statements with typed binds and columns, and a
// transaction guard that rolls back when it is dropped without a commit.
// Failures are sqlite::Error values carrying SQLite's result code and message;
// each user converts them into its own error (the local store into the client
// error's store kind, the server's SQL layer into DbError). A connection is
// used by one thread only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/bytes.h"
#include "core/expected.h"

struct sqlite3;
struct sqlite3_stmt;

namespace trov::sqlite {

// A failure reported by SQLite: its (extended) result code and message.
struct Error {
  int code = 0;
  std::string message;
  // What was being done to which file ("writing /x/store.db"), for errors of
  // the database file itself (read-only, full, damaged); empty otherwise.
  std::string context;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// SQLite's column type codes.
enum class ColumnType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1 (?1, ?2 ...). Blobs and texts are copied.
  Result<void> bind_blob(int index, BytesView bytes);
  Result<void> bind_text(int index, std::string_view text);
  // A text used where it stands, not copied (a long one): it must stay as
  // it is until the statement is reset.
  Result<void> bind_text_in_place(int index, std::string_view text);
  Result<void> bind_int(int index, int64_t value);
  Result<void> bind_null(int index);

  // True when a row is ready, false when the statement has finished.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Result<void> run();

  // Columns of the current row, counting from 0. Blob and text views stay
  // valid until the next step or reset.
  ColumnType column_type(int index) const;
  BytesView column_blob(int index) const;
  std::string_view column_text(int index) const;
  int64_t column_int(int index) const;

  // Ends the current run (releasing its read snapshot) and clears the binds.
  void reset();

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Result<void> check_bind(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement borrowed from a connection's cache; it is reset when this
// handle goes away, so no read snapshot outlives its use.
class CachedStatement {
 public:
  explicit CachedStatement(Statement* s) : s_(s) {}
  ~CachedStatement() {
    if (s_) s_->reset();
  }
  CachedStatement(CachedStatement&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  CachedStatement& operator=(CachedStatement&&) = delete;

  Statement* operator->() const { return s_; }
  Statement& operator*() const { return *s_; }

 private:
  Statement* s_;
};

// Memory for one large value that a statement will make (the record of a
// long text it writes), made and touched ahead by the calling thread: the
// next allocation of SQLite's that it can hold takes it. One block is held
// at a time (a newer one replaces it); a small one is not made.
void reserve_large_block(size_t size);

class Connection {
 public:
  // Opens for reading and writing, creating the file when missing, without
  // SQLite's per-connection mutex; with `uri_names`, "file:" names are URIs.
  static Result<Connection> open(const std::filesystem::path& file, bool uri_names = false);
  // Opens an existing file for reading only, as a database nobody changes
  // meanwhile (on a disk that cannot be written, none can).
  static Result<Connection> open_read_only(const std::filesystem::path& file);

  Connection() = default;
  ~Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a batch of statements separated by semicolons.
  Result<void> exec(std::string_view sql);
  // A statement prepared for this call alone.
  Result<Statement> prepare(std::string_view sql);
  // A statement prepared once per connection and reused.
  Result<CachedStatement> cached(std::string_view sql);

  // `size` bytes from `offset` of one BLOB cell, read in place without
  // loading the rest of the value; fewer when the value ends sooner.
  Result<std::string> read_blob(const char* table, const char* column, int64_t rowid, uint64_t offset,
                                uint64_t size);

  // True when no transaction is open.
  bool autocommit() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;

  // The error for SQLite's last failure on this connection.
  Error error(int rc) const;
  static Result<Connection> open_as(const char* name, int flags);

  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
  // Looked up by the statement's text without copying it.
  struct SqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
  };
  std::unordered_map<std::string, std::unique_ptr<Statement>, SqlHash, std::equal_to<>> cache_;
};

// The error of a result code and a message.
Error make_error(int rc, std::string_view message);

// A transaction begun on a connection; dropped without commit() it rolls
// back (ignoring the rollback's own failure).
class Transaction {
 public:
  // "BEGIN IMMEDIATE", or "BEGIN" when `immediate` is false.
  static Result<Transaction> begin(Connection& conn, bool immediate = true);

  Transaction() = default;
  ~Transaction();
  Transaction(Transaction&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Transaction& operator=(Transaction&& o) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool active() const { return conn_ != nullptr; }
  // "COMMIT"; when it fails, "ROLLBACK" and the COMMIT's error.
  Result<void> commit();
  // "ROLLBACK" now.
  void rollback();

 private:
  explicit Transaction(Connection* c) : conn_(c) {}
  Connection* conn_ = nullptr;
};

}  // namespace trov::sqlite
