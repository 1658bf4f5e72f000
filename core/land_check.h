#pragma once

// Checks a Landed log record against the revision before it: every change's
// old file is what that revision holds, no path changes twice, and applying
// the changes gives exactly the recorded tree.

#include "core/error.h"
#include "core/hash.h"
#include "core/log_record.h"
#include "core/store.h"

namespace trov::codec {

// The new root tree id (equal to the record's tree). The record's own
// failures are Corrupt "log record: land N: ..."; store and tree update
// failures pass through unchanged.
CoreResult<Hash> check_land_record(const Store& store, const Hash& base_root, const Landed& record);

}  // namespace trov::codec
