// The conflict view: from the changesets in flight and the conflict edges,
// which changesets conflict with each other themselves, and which are held up
// by a changeset below them in their series. A conflict that a changeset only
// inherits from one below it is charged to that one.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "server/db/decoders.h"
#include "server/db/rows.h"
#include "server/land/conflicts.h"

namespace trov::conflicts {

namespace {

// What the view needs of a changeset: its creation time to sort by, and whether its state is
// conflicted. Only visible changesets get an entry, so being in the map doubles as the visibility
// test.
struct Seen {
  std::string created_at;
  bool conflicted = false;
};

using IdSet = std::unordered_set<Uuid, UuidHasher>;

}  // namespace

// A null viewer sees all changesets in flight. Any other gets a view in which hidden ones appear
// neither as conflicts nor as blockers.
db::ApiResult<ConflictView> conflict_view(sql::Conn& conn, int64_t project_id, const Viewer* viewer) {
  AfterMap after;
  std::unordered_map<Uuid, Seen, UuidHasher> info;
  TROV_TRY(db::api(db::for_each_row(
      conn,
      "SELECT id, owner_id, namespace, state, after, created_at FROM changesets WHERE project_id = ?1 AND state IN "
      "('active', 'conflicted')",
      {project_id}, [&](const sql::Row& r) -> sql::DbResult<void> {
        auto [id_text, owner, ns, state, after_text, created_at] = TROV_TRY(db::decode_row_conflict_changeset(r));
        auto id = Uuid::parse(id_text);
        if (!id) return {};
        // Recorded before the visibility test, so that a series isn't cut in two where it passes
        // through a changeset the viewer can't see.
        after[*id] = after_id(after_text);
        if (viewer && !db::changeset_visible(viewer->access, viewer->caller, owner, ns)) return {};
        info[*id] = Seen{std::move(created_at), state == "conflicted"};
        return {};
      })));
  const AfterChains chains = after_chains(after);

  std::map<std::pair<Uuid, Uuid>, std::vector<std::string>> edges;
  std::set<std::tuple<Uuid, Uuid, std::string>> edge_set;
  TROV_TRY(db::api(db::for_each_row(
      conn, "SELECT a, b, path FROM conflict_edges WHERE project_id = ?1", {project_id},
      [&](const sql::Row& r) -> sql::DbResult<void> {
        auto [a_text, b_text, path] = TROV_TRY(db::decode_row_three_texts(r));
        auto a = Uuid::parse(a_text), b = Uuid::parse(b_text);
        if (!a || !b || *a == *b || !info.contains(*a) || !info.contains(*b)) return {};
        // The set holds the lower id first, so that a lookup works whichever way round a pair is
        // asked for.
        edge_set.emplace(std::min(*a, *b), std::max(*a, *b), path);
        edges[{*a, *b}].push_back(std::move(path));
        return {};
      })));

  // The changeset itself and all those below it in its series.
  auto with_chain = [&](const Uuid& id) {
    std::vector<Uuid> out{id};
    if (auto it = chains.chains.find(id); it != chains.chains.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
  };
  std::unordered_map<Uuid, IdSet, UuidHasher> blocked;
  std::unordered_map<Uuid, IdSet, UuidHasher> direct;
  for (const auto& [pair, paths] : edges) {
    const auto& [a, b] = pair;
    const std::vector<Uuid> below_a = with_chain(a), below_b = with_chain(b);
    bool all_explained = true;
    // A path is explained when another pair drawn from the two series has an edge on it. Say C is
    // built on B, and D has edges with both on file f. For (C, D) the pair (B, D) explains f, so C
    // is blocked by B; (B, D) itself has no explanation and becomes a direct conflict.
    for (const std::string& p : paths) {
      bool explained = false;
      for (const Uuid& x : below_a)
        for (const Uuid& y : below_b) {
          if (x == a && y == b) continue;
          if (!edge_set.contains({std::min(x, y), std::max(x, y), p})) continue;
          explained = true;
          if (x != a) blocked[a].insert(x);
          if (y != b) blocked[b].insert(y);
        }
      all_explained = all_explained && explained;
    }
    // One unexplained path is enough for a direct conflict, even if the pair's other paths are
    // inherited. Blockers found through those stay recorded.
    if (!all_explained) {
      direct[a].insert(b);
      direct[b].insert(a);
    }
  }
  // A changeset above a conflicted one is held up even if it has no edge of its own.
  for (const auto& [c, _] : info) {
    auto it = chains.chains.find(c);
    if (it == chains.chains.end()) continue;
    for (const Uuid& e : it->second)
      if (auto seen = info.find(e); seen != info.end() && seen->second.conflicted) blocked[c].insert(e);
  }

  // Oldest first, with the id settling ties. The at() calls throw on an unknown id; they hold
  // because an id was found in info before it entered either map.
  auto sorted = [&](const IdSet& ids) {
    std::vector<Uuid> out(ids.begin(), ids.end());
    std::sort(out.begin(), out.end(), [&](const Uuid& x, const Uuid& y) {
      return std::tie(info.at(x).created_at, x) < std::tie(info.at(y).created_at, y);
    });
    return out;
  };
  ConflictView view;
  for (const auto& [id, ids] : direct)
    if (!ids.empty()) view.conflicts_with[id] = sorted(ids);
  for (const auto& [id, ids] : blocked)
    if (!ids.empty()) view.blocked_by[id] = sorted(ids);
  return view;
}

db::ApiResult<ConflictView> conflict_maps(sql::Conn& conn, int64_t project_id, const db::NamespaceAccess& na,
                                          const db::Caller& caller) {
  const Viewer viewer{na, caller};
  return conflict_view(conn, project_id, &viewer);
}

db::ApiResult<std::vector<std::pair<Uuid, Uuid>>> conflict_partners(sql::Conn& conn, int64_t project_id) {
  auto view = TROV_TRY(conflict_view(conn, project_id, nullptr));
  std::vector<std::pair<Uuid, Uuid>> out;
  // Both partners list each other, so keeping the pair only from its lower id reports it once.
  for (const auto& [id, with] : view.conflicts_with)
    for (const Uuid& other : with)
      if (id < other) out.emplace_back(id, other);
  return out;
}

}  // namespace trov::conflicts
