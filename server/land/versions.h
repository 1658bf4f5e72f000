#pragma once

// A changeset's history: its versions, the difference between two of them,
// and its projections onto mainline revisions.

#include <optional>
#include <string>
#include <vector>

#include "api/changeset.h"
#include "core/file_change.h"
#include "core/store.h"
#include "server/db/access.h"
#include "server/db/errors.h"
#include "server/land/rows.h"

namespace trov::ops {

using VersionInfo = api::VersionInfo;
using ProjectionInfo = api::ProjectionInfo;

db::ApiResult<std::vector<VersionInfo>> list_versions(sql::Conn& conn, const db::Caller& caller,
                                                      const db::ProjectAccess& access, const db::ChangesetRow& row);
db::ApiResult<std::vector<FileChange>> interdiff(sql::Conn& conn, const Store& store, int64_t project_id,
                                                 const VersionInfo& from, const VersionInfo& to);
db::ApiResult<std::vector<ProjectionInfo>> list_projections(sql::Conn& conn, const db::ChangesetRow& row);
// For each file of the changeset as shown (its changes loaded), in order: the
// other landed changesets the caller may see that changed the same path,
// those sharing an op id with this file's change when there are any, else
// those landed after this changeset's base revision; in land order.
db::ApiResult<std::vector<std::vector<api::ChangesetInfo>>> landed_changesets_on_path(
    sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access, const db::ChangesetRow& changeset);

}  // namespace trov::ops
