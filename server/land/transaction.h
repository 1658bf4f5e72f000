#pragma once

// Runs `work` (giving an ApiResult) as one transaction, a savepoint inside
// an open one on PostgreSQL: committed when it succeeds, rolled back when it
// fails.

#include <type_traits>

#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::ops {

template <class F>
auto in_transaction(sql::Conn& conn, F&& work) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  // SQLite transactions do not nest: inside a caller's open transaction the
  // work is part of it, and the caller rolls it back with its failure.
  if (!conn.is_postgres() && conn.in_transaction()) return work();
  auto tx = conn.begin();
  if (!tx) return R(std::unexpect, ApiError::from_db_error(std::move(tx).error()));
  R r = work();
  if (!r) {
    (void)tx->rollback();
    return r;
  }
  if (auto c = tx->commit(); !c) return R(std::unexpect, ApiError::from_db_error(std::move(c).error()));
  return r;
}

}  // namespace trov::ops
