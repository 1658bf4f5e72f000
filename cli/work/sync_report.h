#pragma once

// The Markdown of a sync report: the text of `trov sync`, the Sync section
// of `trov land`, the tail of `trov resolve` and the daemon's sync lines.

#include <string>

#include "lib/api/sync.h"

namespace trov::cli::cmd_work {

std::string render_sync_report(const api::SyncReport& report);

}  // namespace trov::cli::cmd_work
