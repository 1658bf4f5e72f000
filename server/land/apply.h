#pragma once

// The one door through which changeset, version, projection, attestation,
// ref, topic and stack rows are written: a log record, applied to the
// database and, when the connection keeps a journal, queued for it.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/file_change.h"
#include "core/log_record.h"
#include "server/sql/conn.h"

namespace trov::sql {

// Applies the record; outside a transaction it runs in one of its own, so a
// failure never leaves half of it applied.
DbResult<void> apply_log_record(Conn& conn, int64_t project_id, codec::LogRecord record);

}  // namespace trov::sql

namespace trov::journal {

// Writes what the record says, in whatever transaction state the connection is.
sql::DbResult<void> apply_record(sql::Conn& conn, int64_t project_id, const codec::LogRecord& record);

// Keeps changeset_paths in step with a changeset's changes.
sql::DbResult<void> update_paths(sql::Conn& conn, int64_t project_id, const Uuid& changeset,
                                 const std::vector<FileChange>* old_changes, const std::vector<FileChange>& new_changes);

}  // namespace trov::journal
