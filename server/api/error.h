#pragma once

// The error an API handler answers with (the one `ApiError` of the server,
// declared with the database layer's refusals): a status, a fixed code that
// clients branch on, a message, and an optional hint and detail. Here: its
// constructors, the conversion of internal failures (logged once, where they
// happen) and its JSON body {"error", "message", "hint"?, "detail"?}.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "core/error.h"
#include "core/json.h"
#include "server/db/errors.h"
#include "server/http/message.h"

namespace trov::api {

using trov::ApiError;

// `code` is one of the fixed codes; never a text built at run time.
ApiError make_error(int status, const char* code, std::string message);
inline ApiError bad_request(std::string message) { return make_error(400, "bad_request", std::move(message)); }
inline ApiError unauthorized(std::string message) { return make_error(401, "unauthorized", std::move(message)); }
inline ApiError forbidden(std::string message) { return make_error(403, "forbidden", std::move(message)); }
inline ApiError not_found(std::string message) { return make_error(404, "not_found", std::move(message)); }
inline ApiError conflict(const char* code, std::string message) { return make_error(409, code, std::move(message)); }

// Failures that are not the client's doing: 500 `internal` "internal error: {text}",
// logged here at error level, or at debug level as "retryable: {text}" for a
// PostgreSQL serialization failure or deadlock.
ApiError internal_error(std::string_view full_text, bool retryable = false);
ApiError from_db_error(const sql::DbError& e);
inline ApiError from_store_error(const CoreError& e) { return internal_error(e.display()); }
inline ApiError from_json_error(const json::Error& e) { return internal_error(e.display()); }
inline ApiError from_io_error(const std::error_code& e) { return internal_error(e.message()); }
inline ApiError from_other_error(std::string_view full_text) { return internal_error(full_text); }
// A blocking job that failed instead of returning: "worker panicked: {}".
ApiError from_join_error(std::string_view what);
inline ApiError worker_panicked(std::string_view what) { return from_join_error(what); }
// The same for a blocking task whose failure text already says what failed:
// "internal error: {}" around that text alone.
inline ApiError task_failed(std::string_view what) { return from_other_error(what); }

// An import slot taken without waiting, handed back; none taken (all slots
// busy) is 429 `busy`, so that the client tries again later instead of
// queueing.
ApiError imports_busy();
template <class Slot>
std::expected<Slot, ApiError> require_import_slot(std::optional<Slot> slot) {
  if (!slot) return std::unexpected(imports_busy());
  return std::move(*slot);
}

inline ApiError with_hint(ApiError e, std::string hint) {
  e.hint = std::move(hint);
  return e;
}
inline ApiError with_detail(ApiError e, json::Value detail) {
  e.detail = std::move(detail);
  return e;
}

std::string error_body(const ApiError& e);
http::Response into_response(const ApiError& e);

using db::project_not_found_error;

}  // namespace trov::api
