#pragma once

// Running one database operation of a request: on the calling thread of the
// blocking pool (handlers already run there), with the request's read-only
// flag and gone flag, through the SQL layer's runner. A job that throws
// becomes 500 `internal` "worker panicked: {}".

#include <exception>
#include <memory>
#include <type_traits>

#include "server/api/error.h"
#include "server/http/app.h"
#include "server/sql/db.h"

namespace trov::api {

// op: Conn& -> DbResult<T>; the result as an ApiError on failure.
template <class F>
auto blocking(const sql::Db& db, std::shared_ptr<sql::GoneFlag> gone, F&& op,
              sql::Location where = sql::Location::here()) {
  using R = std::invoke_result_t<F&, sql::Conn&>;
  using T = typename R::value_type;
  using Out = std::expected<T, ApiError>;
  try {
    auto stop = gone ? sql::StopContext::request(std::move(gone), where) : sql::StopContext::worker(where);
    R r = sql::run_blocking(db, stop, request_is_read_only(), op);
    if (!r) return Out(std::unexpect, from_db_error(r.error()));
    if constexpr (std::is_void_v<T>)
      return Out();
    else
      return Out(std::move(*r));
  } catch (const std::exception& e) {
    return Out(std::unexpect, from_join_error(e.what()));
  }
}

// op: Conn& -> ApiResult<T> (a refusal of the operation passes through unchanged).
template <class F>
auto blocking_api(const sql::Db& db, std::shared_ptr<sql::GoneFlag> gone, F&& op,
                  sql::Location where = sql::Location::here()) {
  using A = std::invoke_result_t<F&, sql::Conn&>;
  auto r = blocking(db, std::move(gone), [&](sql::Conn& c) -> sql::DbResult<A> { return op(c); }, where);
  if (!r) return A(std::unexpect, std::move(r).error());
  return std::move(*r);
}

}  // namespace trov::api
