#pragma once

// The client library's error. A failure of the client is one of a few kinds:
// a user error (meant for people: code, message, hint, optional detail), an
// error of the object model, an operating-system error, an HTTP failure, a
// failed statement of a local store, a JSON reading or writing error, or a
// plain message. Around it sits a chain of context messages ("reading {}",
// "creating {}"), outermost first.

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/sqlite.h"

namespace trov::client {

struct UserError {
  std::string code = "error";
  std::string message;
  std::optional<std::string> hint;
  std::optional<json::Value> detail;

  // Code "error", that message and hint, no detail.
  static UserError make(std::string message, std::optional<std::string> hint = std::nullopt);
  bool operator==(const UserError&) const = default;
};

class Error {
 public:
  enum class Kind { User, Core, Io, Http, Store, Json, Other };

  Error(UserError user);
  Error(CoreError core);
  Error(json::Error json);
  // A failed statement of a local store: the Store kind with SQLite's text and code.
  Error(const sqlite::Error& e)
      : Error(e.context.empty() ? store(e.message, e.code) : store(e.message, e.code).context(e.context)) {}

  static Error user(std::string message, std::optional<std::string> hint = std::nullopt);
  // An operating-system error as it came.
  static Error io(std::error_code code);
  // The errno of the last failed call.
  static Error io_errno(int err);
  static Error http(std::string message);
  // The SQLite error of a failed statement, open or commit of a local store.
  static Error store(std::string message, int sqlite_code = 0);
  static Error other(std::string message);

  // Wraps this error in a context message; the returned error displays as
  // "<context>: <this error>".
  Error context(std::string message) &&;
  Error context(std::string message) const&;

  Kind kind() const { return kind_; }
  // The user error, when this is one (whatever the context around it).
  const UserError* user_error() const { return user_ ? &*user_ : nullptr; }
  const CoreError* core_error() const { return core_ ? &*core_ : nullptr; }
  const json::Error* json_error() const { return json_ ? &*json_ : nullptr; }
  const std::error_code& io_code() const { return io_; }
  // The SQLite result code of a Store error (0 when unknown).
  int sqlite_code() const { return sqlite_code_; }
  // The error's own text, without context.
  std::string message() const;
  // Context messages, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }

  // Every context message, then the error's own text, joined by ": ".
  std::string display() const;
  // The form for developers: the kind's name and what it holds,
  // `User(UserError { code: "..", message: "..", hint: None, detail: None })`,
  // `Core(Invalid("bad"))`; an error with context is `Other` with the chain.
  std::string debug() const;

 private:
  explicit Error(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<UserError> user_;
  std::optional<CoreError> core_;
  std::optional<json::Error> json_;
  std::error_code io_;
  std::string text_;
  int sqlite_code_ = 0;
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

// Adds a context message to the error of a failed result.
template <class T>
Result<T> with_context(Result<T> r, std::string message) {
  if (!r) return std::unexpected(std::move(r).error().context(std::move(message)));
  return r;
}

}  // namespace trov::client
