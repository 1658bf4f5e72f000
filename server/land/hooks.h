#pragma once

// What the landing engine asks of the conflict index, the task tracker and
// the refs code. Those subsystems fill these in; until then the conflict
// index keeps no edges and defers nothing, and no task is linked to a land.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/file_change.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/store.h"
#include "core/uuid.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/db/namespaces.h"
#include "server/land/rows.h"

namespace trov::ops {

// The conflict edges of one changeset to re-examine: on these paths only,
// or on all its paths.
struct EdgeUpdate {
  Uuid changeset{};
  std::optional<std::set<std::string>> paths;
};

struct TaskRef {
  int64_t number = 0;
  std::string title;
};
json::Value to_json(const TaskRef& t);

}  // namespace trov::ops

namespace trov::conflicts {

db::ApiResult<void> update_edges(sql::Conn& conn, const Store& store, int64_t project_id,
                                 const std::vector<ops::EdgeUpdate>& updates,
                                 const std::vector<db::ChangesetRow>& rows);
db::ApiResult<bool> index_exists(sql::Conn& conn, int64_t project_id);
db::ApiResult<void> rebuild_index(sql::Conn& conn, const Store& store, int64_t project_id);
// Per changeset in flight, the changesets it conflicts with.
db::ApiResult<std::vector<std::pair<Uuid, Uuid>>> conflict_partners(sql::Conn& conn, int64_t project_id);
// Per changeset in flight, the ids it conflicts with and the ids that block
// it; only changesets the caller may see appear on either side.
struct ConflictMaps {
  std::map<Uuid, std::vector<Uuid>> conflicts_with;
  std::map<Uuid, std::vector<Uuid>> blocked_by;
};
db::ApiResult<ConflictMaps> conflict_maps(sql::Conn& conn, int64_t project_id, const db::NamespaceAccess& na,
                                          const db::Caller& caller);
// The candidates whose projection may wait. A candidate is deferred only
// when every change of the revision that touches it allows it.
db::ApiResult<std::set<Uuid>> deferrable_changesets(sql::Conn& conn, const Store& store, int64_t project_id,
                                                    const Hash& old_tree, const std::vector<FileChange>& changes,
                                                    const std::vector<db::ChangesetRow>& candidates);

}  // namespace trov::conflicts

namespace trov::tasks {

db::ApiResult<std::vector<ops::TaskRef>> complete_linked_tasks(
    sql::Conn& conn, const db::Caller& caller, int64_t project_id,
    const std::vector<std::pair<Uuid, std::string>>& changesets, int64_t seq);

}  // namespace trov::tasks

namespace trov::refs {

// The "ref.set" event of the tip moving.
db::ApiResult<void> record_ref_set(sql::Conn& conn, const db::Caller& caller, int64_t project_id, int64_t from,
                                   int64_t seq, const Hash& tree, bool reset, std::optional<int64_t> reset_to);

}  // namespace trov::refs
