/*
 * Turns the outcome of a sync into JSON by handing each record to the generic converter.
 */
#include "lib/api/sync.h"

#include "core/json_record.h"
#include "lib/api/reports.h"

namespace trov::api {

json::Value serialize_in_conflict(const status::ConflictedChangeset& c) { return json::to_value(c); }

json::Value serialize_sync_report(const SyncReport& r) { return json::to_value(r); }

}  // namespace trov::api
