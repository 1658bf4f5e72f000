/*
 * Gives the different failure sources of the client one value type and renders it as text. Each
 * constructor or factory sets the kind together with the fields that belong to it, and message()
 * and debug() later pick those fields by kind. Context is added while an error travels outwards
 * through its callers, so the chain grows at the front and display() prints it before the error's
 * own text.
 */
#include "lib/error.h"

#include "core/quote.h"

#include <cstring>

namespace trov::client {

UserError UserError::make(std::string message, std::optional<std::string> hint) {
  UserError e;
  e.message = std::move(message);
  e.hint = std::move(hint);
  return e;
}

// Kind and payload are set as a pair: message() and debug() dereference the optional that matches
// the kind without testing it.
Error::Error(UserError user) : kind_(Kind::User), user_(std::move(user)) {}
Error::Error(CoreError core) : kind_(Kind::Core), core_(std::move(core)) {}
Error::Error(json::Error json) : kind_(Kind::Json), json_(std::move(json)) {}

Error Error::user(std::string message, std::optional<std::string> hint) {
  return Error(UserError::make(std::move(message), std::move(hint)));
}

Error Error::io(std::error_code code) {
  Error e(Kind::Io);
  e.io_ = code;
  return e;
}

// The generic category reads the number as a POSIX errno, so io_.message() later yields the
// system's text for it.
Error Error::io_errno(int err) { return io(std::error_code(err, std::generic_category())); }

Error Error::http(std::string message) {
  Error e(Kind::Http);
  e.text_ = std::move(message);
  return e;
}

// The code is kept beside the text: debug() prints it, while message() and display() show the text
// alone.
Error Error::store(std::string message, int sqlite_code) {
  Error e(Kind::Store);
  e.text_ = std::move(message);
  e.sqlite_code_ = sqlite_code;
  return e;
}

Error Error::other(std::string message) {
  Error e(Kind::Other);
  e.text_ = std::move(message);
  return e;
}

// The newest context is the outermost, hence the insert at the front:
// other("c").context("b").context("a") displays as "a: b: c". The kind and payload stay, so
// user_error() still finds a wrapped user error.
Error Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

// Leaves the original untouched by wrapping a copy.
Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::User: return user_->message;
    case Kind::Core: return core_->display();
    case Kind::Json: return json_->display();
    case Kind::Io: return io_.message();
    case Kind::Http:
    case Kind::Store:
    case Kind::Other: return text_;
  }
  return text_;
}

std::string Error::display() const {
  std::string out;
  for (const auto& c : chain_) {
    out += c;
    out += ": ";
  }
  out += message();
  return out;
}

// With context the text begins with "Other(Context", although kind() still reports the original
// kind.
std::string Error::debug() const {
  auto some = [](const std::string& v) { return "Some(" + v + ")"; };
  std::string inner;
  switch (kind_) {
    case Kind::User:
      inner = "User(UserError { code: " + trov::quoted(user_->code) + ", message: " + trov::quoted(user_->message) +
              ", hint: " + (user_->hint ? some(trov::quoted(*user_->hint)) : "None") +
              ", detail: " + (user_->detail ? some(json::to_string(*user_->detail)) : "None") + " })";
      break;
    case Kind::Core: inner = "Core(" + core_->debug() + ")"; break;
    case Kind::Io:
      inner = "Io(Os { code: " + std::to_string(io_.value()) + ", message: " + trov::quoted(io_.message()) + " })";
      break;
    case Kind::Http: inner = "Http(" + trov::quoted(text_) + ")"; break;
    case Kind::Store:
      inner = "Store(SqliteFailure { code: " + std::to_string(sqlite_code_) + ", message: " + trov::quoted(text_) + " })";
      break;
    case Kind::Json: inner = "Json(" + trov::quoted(json_->display()) + ")"; break;
    case Kind::Other: inner = "Other(" + trov::quoted(text_) + ")"; break;
  }
  if (chain_.empty()) return inner;
  std::string context;
  for (size_t i = 0; i < chain_.size(); ++i) context += (i ? ", " : "") + trov::quoted(chain_[i]);
  return "Other(Context { context: [" + context + "], source: " + inner + " })";
}

}  // namespace trov::client
