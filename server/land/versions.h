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

struct VersionInfo {
  uint32_t version = 0;
  int64_t base_seq = 0;
  std::string namespace_;
  std::string user;
  std::string persona;
  std::string created_at;
  std::vector<FileChange> changes;
  std::string note;
};

struct ProjectionInfo {
  uint32_t version = 0;
  int64_t at_seq = 0;
  int64_t tip_seq = 0;
  Hash record;
  bool conflicted = false;
  std::optional<int64_t> stale_seq;
  std::string created_at;
};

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
