#pragma once

// What the landing engine asks of the conflict index (server/land/
// conflicts.cpp, conflict_view.cpp), the task tracker and the refs code.
// Until the task tracker fills its part in, no task is linked to a land.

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
// For each changeset in flight that the viewer may see: the changesets it
// conflicts with itself (`conflicts_with`, symmetric) and those below it in
// its series that hold it up (`blocked_by`: a conflict it only inherits from
// one of them, or one of them is conflicted). Lists are sorted by creation
// time, then id; keys have non-empty lists only. Without a viewer every
// changeset in flight is seen. The index must be built first.
struct ConflictView {
  std::map<Uuid, std::vector<Uuid>> conflicts_with;
  std::map<Uuid, std::vector<Uuid>> blocked_by;
};
using ConflictMaps = ConflictView;
struct Viewer {
  const db::NamespaceAccess& access;
  const db::Caller& caller;
};
db::ApiResult<ConflictView> conflict_view(sql::Conn& conn, int64_t project_id, const Viewer* viewer);
db::ApiResult<ConflictView> conflict_maps(sql::Conn& conn, int64_t project_id, const db::NamespaceAccess& na,
                                          const db::Caller& caller);
// The pairs of `conflicts_with` without a viewer, each once, lower id first.
db::ApiResult<std::vector<std::pair<Uuid, Uuid>>> conflict_partners(sql::Conn& conn, int64_t project_id);
// The candidates whose projection may wait: their edits are apart from the
// revision's on every path they share (unaffected_by_land).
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
