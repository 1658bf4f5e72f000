#pragma once

// Refusals of the database layer: ApiError values with a status, a code, a
// message, an optional hint and an optional JSON detail.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include "core/json.h"
#include "server/sql/error.h"

namespace trov {

// A refusal of the server's operations: the HTTP status and the error body
// (error code, message, optional hint, optional JSON detail). A DbError
// converts to the internal error (500), logged once.
struct ApiError {
  ApiError() = default;
  ApiError(int status, std::string error, std::string message) : status(status), error(std::move(error)), message(std::move(message)) {}
  explicit ApiError(sql::DbError e) : ApiError(from_db_error(std::move(e))) {}
  int status = 500;
  std::string error;
  std::string message;
  std::optional<std::string> hint;
  std::optional<json::Value> detail;
  static ApiError from_db_error(sql::DbError e);
  // 413 `too_large`: an uploaded project export over the limit, shown in
  // whole MB (units of 1,048,576 bytes, rounded down).
  static ApiError export_too_large(uint64_t limit);
  // 404 `not_found`: a version named in the request does not exist.
  static ApiError no_such_version();
};

}  // namespace trov

namespace trov::db {

template <class T>
using ApiResult = std::expected<T, ApiError>;

ApiError refusal(int status, std::string code, std::string message, std::optional<std::string> hint = {},
                 std::optional<json::Value> detail = {});
inline ApiError bad_request(std::string message, std::optional<std::string> hint = {}) {
  return refusal(400, "bad_request", std::move(message), std::move(hint));
}
ApiError project_not_found_error(std::string_view name);

// A database failure as an operation answers it: the internal error.
inline ApiError internal(sql::DbError e) { return ApiError::from_db_error(std::move(e)); }

// A database result as an operation's result: failures become the internal
// error.
template <class T>
ApiResult<T> api(sql::DbResult<T> r) {
  if (!r) return std::unexpected(internal(std::move(r).error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

}  // namespace trov::db
