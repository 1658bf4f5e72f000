/*
 * Turns each kind of failure into the same internal error answer, logging it on the way. The
 * overloads only work out the chain text and the retryable flag, and internal_error_from_chain
 * does the logging and fills the body.
 */
#include "server/sql/internal_error.h"

#include <spdlog/spdlog.h>

#include "core/error.h"
#include "core/json.h"
#include "core/json_record.h"

namespace trov::sql {

InternalError internal_error_from_chain(std::string chain, bool retryable) {
  if (retryable)
    spdlog::debug("[trov_server::error] retryable: {}", chain);
  else
    spdlog::error("[trov_server::error] internal error: {}", chain);
  InternalError out;
  out.body.error = "internal";
  out.body.message = "internal error: " + chain;
  return out;
}

InternalError internal_error(const DbError& e) { return internal_error_from_chain(e.display(), is_retryable_pg_error(e)); }

InternalError internal_error(const CoreError& e) {
  std::string chain = e.display();
  // Causes are appended from the outermost inwards: A caused by B caused by C gives "A: B: C".
  for (auto c = e.cause(); c; c = c->cause()) chain += ": " + c->display();
  return internal_error_from_chain(std::move(chain), false);
}

InternalError internal_error(const json::Error& e) { return internal_error_from_chain(e.display(), false); }

InternalError internal_error(const std::error_code& e) { return internal_error_from_chain(e.message(), false); }

std::string internal_error_json(const InternalError& e) { return json::to_json(e.body); }

}  // namespace trov::sql
