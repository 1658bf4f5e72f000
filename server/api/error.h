#pragma once

// The error an API handler answers with: a status, a fixed code that clients
// branch on, a message, and an optional hint and detail. It becomes a JSON
// body {"error", "message", "hint"?, "detail"?}.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "server/http/message.h"

namespace trov::api {

class ApiError {
 public:
  // `code` is one of the fixed codes; never a text built at run time.
  ApiError(uint16_t status, const char* code, std::string message)
      : status_(status), code_(code), message_(std::move(message)) {}

  static ApiError bad_request(std::string message) { return {400, "bad_request", std::move(message)}; }
  static ApiError unauthorized(std::string message) { return {401, "unauthorized", std::move(message)}; }
  static ApiError forbidden(std::string message) { return {403, "forbidden", std::move(message)}; }
  static ApiError not_found(std::string message) { return {404, "not_found", std::move(message)}; }
  static ApiError conflict(const char* code, std::string message) { return {409, code, std::move(message)}; }

  // Failures that are not the client's doing: 500 `internal` "internal error: {text}",
  // logged once here. `retryable` marks a PostgreSQL serialization failure or
  // deadlock, which is logged at debug level.
  static ApiError internal(std::string_view full_text, bool retryable = false);
  static ApiError from_store_error(const CoreError& e) { return internal(e.display()); }
  static ApiError from_json_error(const json::Error& e) { return internal(e.display()); }
  static ApiError from_io_error(const std::error_code& e) { return internal(e.message()); }
  static ApiError from_other_error(std::string_view full_text) { return internal(full_text); }
  // A blocking job that failed instead of returning.
  static ApiError from_join_error(std::string_view what);

  ApiError with_hint(std::string hint) && {
    hint_ = std::move(hint);
    return std::move(*this);
  }
  ApiError with_detail(json::Value detail) && {
    detail_ = std::move(detail);
    return std::move(*this);
  }

  uint16_t status() const { return status_; }
  const char* code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& hint() const { return hint_; }
  const std::optional<json::Value>& detail() const { return detail_; }

  std::string body() const;
  http::Response into_response() const;

 private:
  uint16_t status_;
  const char* code_;
  std::string message_;
  std::optional<std::string> hint_;
  std::optional<json::Value> detail_;
};

// 404 for a project that does not exist or that the caller may not see.
ApiError project_not_found_error(std::string_view project);

}  // namespace trov::api
