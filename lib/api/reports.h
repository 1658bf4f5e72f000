#pragma once

// The tables of the reports the worktree commands print with --json: what a
// sync did, an applied changeset that needs a decision with its ways out,
// what goto did, and a landed changeset put back into or taken out of an
// older revision. They are written only; the printed keys come out sorted.

#include <type_traits>

#include "lib/api/sync.h"
#include "lib/work/goto.h"
#include "lib/work/status.h"

namespace trov::json {
struct RecordDesc;
}

namespace trov::status {
const json::RecordDesc& json_record(std::type_identity<ResolveOption>);
const json::RecordDesc& json_record(std::type_identity<ConflictedChangeset>);
}  // namespace trov::status

namespace trov::api {
// One changeset the sync sent: its name among the reports.
using PushedChangeset = PushedVersion;
const json::RecordDesc& json_record(std::type_identity<PushedVersion>);
const json::RecordDesc& json_record(std::type_identity<SyncReport>);
}  // namespace trov::api

namespace trov::go_to {
// A landed changeset put back into or taken out of the revision goto shows.
using GotoApplyReport = ToggleReport;
const json::RecordDesc& json_record(std::type_identity<GotoReport>);
const json::RecordDesc& json_record(std::type_identity<ToggleReport>);
}  // namespace trov::go_to
