#pragma once

// The error a command ends with. It carries either the client's ordinary
// failure, a `UserError` (code, message, hint, detail), or a plain message,
// together with the chain of context messages wrapped around it.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/json_value.h"

namespace trov::cli {

struct UserError {
  std::string code = "error";
  std::string message;
  std::optional<std::string> hint;
  std::optional<Json> detail;

  // An ordinary failure: code "error", no detail.
  static UserError make(std::string message, std::optional<std::string> hint = std::nullopt) {
    UserError e;
    e.message = std::move(message);
    e.hint = std::move(hint);
    return e;
  }
};

class CommandError {
 public:
  CommandError(UserError user) : user_(std::move(user)) {}
  static CommandError other(std::string message) {
    CommandError e;
    e.message_ = std::move(message);
    return e;
  }
  // Wraps this error in a context message ("reading x": <this error>).
  CommandError context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }

  const std::optional<UserError>& user() const { return user_; }
  // The full text: each context message, then the error's own, joined by ": ".
  std::string display() const;

 private:
  CommandError() = default;
  std::optional<UserError> user_;
  std::string message_;
  std::vector<std::string> chain_;  // outermost first
};

template <class T>
using CommandResult = std::expected<T, CommandError>;

// The user error that the error carries, if any.
inline const UserError* find_user_error(const CommandError& e) { return e.user() ? &*e.user() : nullptr; }

// "`trov …` is not available in this build yet": the answer of the commands
// whose handlers come later.
CommandError not_available(std::string_view command);

}  // namespace trov::cli
