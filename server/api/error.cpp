/*
 * Builds the errors that handlers return and renders them as HTTP. Internal failures funnel
 * through internal_error, which gives them one status and code; into_response then takes the
 * status from the error and the JSON text from error_body.
 */
#include "server/api/error.h"

#include <fmt/format.h>

#include "core/json_writer.h"
#include "server/sql/internal_error.h"

namespace trov {

namespace api {

ApiError make_error(int status, const char* code, std::string message) { return ApiError(status, code, std::move(message)); }

ApiError internal_error(std::string_view full_text, bool retryable) {
  // The SQL layer's conversion logs it, once, under trov_server::error.
  auto e = sql::internal_error_from_chain(std::string(full_text), retryable);
  // Just the message is kept from the SQL layer's error; status and code are set here.
  return make_error(500, "internal", std::move(e.body.message));
}

ApiError from_db_error(const sql::DbError& e) { return internal_error(e.display(), sql::is_retryable_pg_error(e)); }

ApiError imports_busy() { return make_error(429, "busy", "too many imports are running; try again in a few minutes"); }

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
  // An absent hint or detail leaves its key out instead of writing null.
  if (e.hint) {
    w.key("hint");
    w.string(*e.hint);
  }
  if (e.detail) {
    w.key("detail");
    // Written as a nested JSON value, not as a quoted string like the fields above.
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
