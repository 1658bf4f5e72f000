#pragma once

// The conflict index: per project, which pairs of active changesets would
// conflict if both landed, and on which path (`conflict_edges`, with `a`
// below `b` in id order), and whether those edges were built in full once
// and kept since (`conflict_index`). An edge is written only after a what-if
// merge of the two changesets' versions of the path, made in an overlay,
// conflicted. Candidates are narrowed first: only paths that two active
// changesets touch, and, where the tip's file reads as one line of text,
// only changesets whose edit spans come close.
//
// Everything runs in the caller's transaction on the caller's connection and
// object store. Also here: the after chains of changesets in flight, the
// test of which changesets a land leaves alone, and the changesets stacked
// on others.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/file_change.h"
#include "core/graph.h"
#include "core/graph_layout.h"
#include "core/store.h"
#include "core/uuid.h"
#include "server/db/changesets.h"
#include "server/db/errors.h"
#include "server/land/hooks.h"
#include "server/sql/conn.h"

namespace trov::conflicts {

// The changeset whose edges a refresh recomputes, on these paths or all.
using ChangedChangeset = ops::EdgeUpdate;

// Per changeset in flight, the in-flight changesets it builds on through
// `after` links; and every changeset some other one builds on.
struct AfterChains {
  std::unordered_map<Uuid, std::unordered_set<Uuid, UuidHasher>, UuidHasher> chains;
  std::unordered_set<Uuid, UuidHasher> built_on;
};

using AfterMap = std::unordered_map<Uuid, std::optional<Uuid>, UuidHasher>;
// An `after` column: none when null or not a UUID.
std::optional<Uuid> after_id(const std::optional<std::string>& text);

AfterChains after_chains(const AfterMap& after);
db::ApiResult<AfterChains> load_after_chains(sql::Conn& conn, int64_t project_id);
// y is in x's chain or x in y's.
bool in_same_chain(const AfterChains& chains, const Uuid& x, const Uuid& y);
// The chain of id is not empty, or something builds on id.
bool in_any_chain(const AfterChains& chains, const Uuid& id);

// The tip's file at a path laid out; none when its graph cannot be had (a
// graph object or a change it needs is missing).
struct TipLayout {
  std::optional<FileRef> file;
  Graph graph;
  LineLayout layout;
};

db::ApiResult<std::optional<TipLayout>> tip_layout(const Store& store, const Hash& tree, const std::string& path);
// The stretch of the tip's text that a file change edits; none when it
// cannot be placed there (see the conditions in the source).
db::ApiResult<std::optional<EditSpan>> edit_span(const std::optional<TipLayout>& layout, const Store& store,
                                                 const FileChange& fc, bool stale);
// Spans far enough apart that their edits cannot meet: the later start lies
// beyond the byte or place right after the earlier span's end.
bool apart(const EditSpan& x, const EditSpan& y);

// The pairs of changesets on one path that must be merged to be judged, as
// positions into `ids`. With `changed` (a refresh), only pairs with a member
// in it, and none when it is empty.
std::vector<std::pair<size_t, size_t>> candidate_pairs(const std::vector<Uuid>& ids,
                                                       const std::vector<std::optional<EditSpan>>& spans,
                                                       const std::set<Uuid>* changed);

// Whether stacking the two rows' changes of the path, the older row first,
// reports a conflict. Nothing is stored.
db::ApiResult<bool> pair_conflicts(const Store& store, const db::ChangesetRow& x, const db::ChangesetRow& y,
                                   const std::string& path);
db::ApiResult<void> insert_edge(sql::Conn& conn, int64_t project_id, const Uuid& x, const Uuid& y,
                                const std::string& path);

// False when the index exists; otherwise builds it and answers true.
db::ApiResult<bool> ensure_index(sql::Conn& conn, const Store& store, int64_t project_id);

// For readers outside a transaction: when the index is missing, builds it in
// a transaction of its own over a fresh object cache and commits.
db::ApiResult<void> ensure_index_committed(sql::Conn& conn, int64_t project_id);

// Of the in-flight rows, those whose edits are apart from the land's edits
// on every path they share with it; `base_tree` is the tree the land's
// changes were made against. Rows in a series are never answered.
db::ApiResult<std::set<Uuid>> unaffected_by_land(sql::Conn& conn, const Store& store, int64_t project_id,
                                                 const Hash& base_tree, const std::vector<FileChange>& land,
                                                 const std::vector<db::ChangesetRow>& rows);

// Every in-flight changeset stacked, directly or not, on one of `ids`; the
// inputs themselves are never listed.
db::ApiResult<std::vector<Uuid>> stacked_dependents(sql::Conn& conn, int64_t project_id, const std::vector<Uuid>& ids);
inline db::ApiResult<std::vector<Uuid>> dependents_of(sql::Conn& conn, int64_t project_id,
                                                      const std::vector<Uuid>& ids) {
  return stacked_dependents(conn, project_id, ids);
}

}  // namespace trov::conflicts
