/*
 * Builds the ApiError values that the database layer returns as refusals. Database failures take
 * their status, code and message from sql::internal_error, and the other builders set fixed
 * statuses and codes around their own text.
 */
#include "server/db/errors.h"

#include <fmt/format.h>

#include "core/quote.h"
#include "server/sql/internal_error.h"

namespace trov {

ApiError ApiError::from_db_error(sql::DbError e) {
  sql::InternalError ie = sql::internal_error(e);
  return ApiError(ie.status, std::move(ie.body.error), std::move(ie.body.message));
}

ApiError ApiError::export_too_large(uint64_t limit) {
  // The shift divides by 1,048,576, so a limit of 5,767,168 bytes (5.5 MB) is shown as 5, and a
  // limit under 1,048,576 as 0.
  return ApiError(413, "too_large", fmt::format("project exports here can be at most {} MB", limit >> 20));
}

ApiError ApiError::no_such_version() { return ApiError(404, "not_found", "no such version"); }

}  // namespace trov

namespace trov::db {

ApiError refusal(int status, std::string code, std::string message, std::optional<std::string> hint,
                 std::optional<json::Value> detail) {
  ApiError e(status, std::move(code), std::move(message));
  e.hint = std::move(hint);
  e.detail = std::move(detail);
  return e;
}

ApiError project_not_found_error(std::string_view name) {
  return refusal(404, "not_found", fmt::format("no project named {}", trov::quoted(name)),
                 "list your projects with `trov project list`");
}

}  // namespace trov::db
