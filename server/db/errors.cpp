#include "server/db/errors.h"

#include <fmt/format.h>

#include "core/quote.h"

namespace trov {

ApiError ApiError::from_db_error(sql::DbError e) {
  return ApiError(500, "internal", "internal error: " + e.display());
}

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
