#pragma once

// Runs `work` (giving ApiResult<void>) as one transaction, a savepoint
// inside an open one: committed when it succeeds, rolled back when it fails.

#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::ops {

template <class F>
db::ApiResult<void> in_transaction(sql::Conn& conn, F&& work) {
  auto tx = TROV_TRY(db::api(conn.begin()));
  if (auto r = work(); !r) {
    (void)tx.rollback();
    return r;
  }
  return db::api(tx.commit());
}

}  // namespace trov::ops
