#pragma once

// Archiving a changeset, and marking it a draft or ready.

#include "server/db/access.h"
#include "server/db/errors.h"
#include "server/land/rows.h"

namespace trov::ops {

// In a transaction of its own (a savepoint inside an open one).
db::ApiResult<void> archive_changeset(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                                      const Uuid& id);
// In the caller's transaction; whether anything changed. Marking ready runs
// the project's land queue.
db::ApiResult<bool> set_draft(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                              const db::ChangesetRow& row, bool draft);

}  // namespace trov::ops
