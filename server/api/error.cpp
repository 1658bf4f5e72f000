#include "server/api/error.h"

#include <fmt/format.h>

#include "core/json_writer.h"
#include "server/http/log.h"

namespace trov {

ApiError ApiError::from_db_error(sql::DbError e) {
  return api::internal_error(e.display(), sql::is_retryable_pg_error(e));
}

namespace db {

ApiError refusal(int status, std::string code, std::string message, std::optional<std::string> hint,
                 std::optional<json::Value> detail) {
  return ApiError{status, std::move(code), std::move(message), std::move(hint), std::move(detail)};
}

ApiError project_not_found_error(std::string_view name) {
  return refusal(404, "not_found", fmt::format("no project named {}", name),
                 "list your projects with `trov project list`");
}

}  // namespace db

namespace api {

ApiError make_error(int status, const char* code, std::string message) {
  return ApiError{status, code, std::move(message), std::nullopt, std::nullopt};
}

ApiError internal_error(std::string_view full_text, bool retryable) {
  if (retryable)
    log::debug("trov_server::error", fmt::format("retryable: {}", full_text));
  else
    log::error("trov_server::error", fmt::format("internal error: {}", full_text));
  return make_error(500, "internal", fmt::format("internal error: {}", full_text));
}

ApiError from_join_error(std::string_view what) { return from_other_error(fmt::format("worker panicked: {}", what)); }

std::string error_body(const ApiError& e) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.key("error");
  w.string(e.error);
  w.key("message");
  w.string(e.message);
  if (e.hint) {
    w.key("hint");
    w.string(*e.hint);
  }
  if (e.detail) {
    w.key("detail");
    w.value(*e.detail);
  }
  w.end_object();
  return out;
}

http::Response into_response(const ApiError& e) {
  return http::text_response(static_cast<uint16_t>(e.status), error_body(e), "application/json");
}

}  // namespace api

}  // namespace trov
