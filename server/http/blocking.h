#pragma once

// Running one database operation of a request: on the calling thread of the
// blocking pool (handlers already run there), with the request's read-only
// flag and gone flag, through the SQL layer's runner. A job that throws
// becomes 500 `internal` "worker panicked: {}".

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "server/api/error.h"
#include "server/http/app.h"
#include "server/sql/db.h"

namespace trov::api {

// The stop settings of a request's work (of a worker's without a gone flag).
inline sql::StopContext stop_for(std::shared_ptr<sql::GoneFlag> gone, sql::Location where,
                                 std::optional<int64_t> serialize = std::nullopt) {
  auto stop = gone ? sql::StopContext::request(std::move(gone), where) : sql::StopContext::worker(where);
  stop.serialize = serialize;
  return stop;
}

// op: Conn& -> DbResult<T> under the given stop settings; the result as an
// ApiError on failure.
template <class F>
auto blocking_with(const sql::Db& db, const sql::StopContext& stop, F&& op) {
  using R = std::invoke_result_t<F&, sql::Conn&>;
  using T = typename R::value_type;
  using Out = std::expected<T, ApiError>;
  try {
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

// op: Conn& -> DbResult<T>; the result as an ApiError on failure.
template <class F>
auto blocking(const sql::Db& db, std::shared_ptr<sql::GoneFlag> gone, F&& op,
              sql::Location where = sql::Location::here()) {
  return blocking_with(db, stop_for(std::move(gone), where), std::forward<F>(op));
}

// op: Conn& -> ApiResult<T> (a refusal of the operation passes through
// unchanged); with `serialize`, operations of one key run one at a time.
template <class F>
auto blocking_api(const sql::Db& db, std::shared_ptr<sql::GoneFlag> gone, F&& op,
                  sql::Location where = sql::Location::here(), std::optional<int64_t> serialize = std::nullopt) {
  using A = std::invoke_result_t<F&, sql::Conn&>;
  auto r = blocking_with(db, stop_for(std::move(gone), where, serialize),
                         [&](sql::Conn& c) -> sql::DbResult<A> { return op(c); });
  if (!r) return A(std::unexpect, std::move(r).error());
  return std::move(*r);
}

}  // namespace trov::api
