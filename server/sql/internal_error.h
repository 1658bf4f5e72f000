#pragma once

// The mapping of unexpected failures to the API's one answer for them:
// status 500, error "internal", message "internal error: " followed by the
// error's chain of causes, no hint and no detail. Each mapping logs once: a
// PostgreSQL serialization failure or deadlock at debug level ("retryable: "),
// everything else at error level ("internal error: "). The server's ApiError
// conversions (from_db_error, from_store_error, ...) are built on these.

#include <cstdint>
#include <string>
#include <system_error>

#include "api/shared_records.h"
#include "server/sql/error.h"

namespace trov {
class CoreError;
namespace json {
class Error;
}
}  // namespace trov

namespace trov::sql {

struct InternalError {
  uint16_t status = 500;
  records::ApiError body;
};

InternalError internal_error(const DbError& e);
InternalError internal_error(const CoreError& e);
InternalError internal_error(const json::Error& e);
InternalError internal_error(const std::error_code& e);
// A general error given as its chain text, and whether a DbError inside it is retryable.
InternalError internal_error_from_chain(std::string chain, bool retryable);

// The JSON body: {"error":"internal","message":"internal error: ..."}.
std::string internal_error_json(const InternalError& e);

}  // namespace trov::sql
