#pragma once

// Runs `work` (giving ApiResult<void>) as one transaction, a savepoint
// inside an open one on PostgreSQL: committed when it succeeds, rolled back
// when it fails.

#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::ops {

template <class F>
db::ApiResult<void> in_transaction(sql::Conn& conn, F&& work) {
  // SQLite transactions do not nest: inside a caller's open transaction the
  // work is part of it, and the caller rolls it back with its failure.
  if (!conn.is_postgres() && conn.in_transaction()) return work();
  auto tx = TROV_TRY(db::api(conn.begin()));
  if (auto r = work(); !r) {
    (void)tx.rollback();
    return r;
  }
  return db::api(tx.commit());
}

}  // namespace trov::ops
