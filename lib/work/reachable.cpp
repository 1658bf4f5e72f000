/*
 * Gathers into one Reachable the ids that can be reached from trees, file references and file
 * changes. The walks share r.ids, so calls can follow one another and skip graphs and changes
 * already covered. An id is added before its object is read, so ids the store lacks are in the set
 * too, with nothing followed below them.
 */
#include "lib/work/reachable.h"

#include "core/change_encoding.h"
#include "core/expected.h"
#include "core/graph_delta.h"
#include "core/graph_encoding.h"
#include "core/tree.h"
#include "lib/local/store.h"

namespace trov::local {

// Only a pointer is kept: the store must outlive the result.
Reachable new_reachable(const LocalStore& store) {
  Reachable r;
  r.store = &store;
  return r;
}

client::Result<void> collect_reachable(Reachable& r, const Hash& root, bool follow_graphs) {
  std::vector<Hash> stack{root};
  while (!stack.empty()) {
    Hash id = stack.back();
    stack.pop_back();
    // A tree walked without graphs (false) is walked again once graphs are asked for; one walked
    // with them (true) is done for both.
    if (auto it = r.trees.find(id); it != r.trees.end() && (it->second || !follow_graphs)) continue;
    r.trees[id] = follow_graphs;
    r.ids.insert(id);
    if (!TROV_TRY(has_object(*r.store, id))) continue;
    Tree tree = TROV_TRY(r.store->get_tree(id));
    for (const auto& [name, entry] : tree.entries) {
      if (entry.kind == EntryKind::Dir) {
        stack.push_back(entry.hash);
        continue;
      }
      r.ids.insert(entry.hash);
      if (follow_graphs && entry.graph) TROV_TRY(reach_graph(r, *entry.graph));
    }
  }
  return {};
}

client::Result<void> reach_graph(Reachable& r, const Hash& start) {
  // A delta names its base; the chain is followed in a loop.
  Hash id = start;
  while (r.ids.insert(id).second) {
    auto raw = TROV_TRY(r.store->get_raw(id));
    if (!raw) return {};
    auto delta = encoding::parse_graph_delta(*raw);
    if (!delta) return {};  // a delta that does not parse: nothing more to follow
    if (*delta) {
      for (const auto& change : (*delta)->changes) TROV_TRY(reach_change(r, change));
      // The chain ends at the empty graph, whose id is not added by this step.
      if ((*delta)->base == graph::empty_graph_id()) return {};
      id = (*delta)->base;
      continue;
    }
    // Not a delta, so a whole graph: it lists its changes itself and has no base to follow.
    auto g = encoding::decode_graph(*raw);
    if (!g) return {};
    for (const auto& [change, deps] : g->changes) TROV_TRY(reach_change(r, change));
    return {};
  }
  return {};
}

client::Result<void> reach_change(Reachable& r, const Hash& id) {
  if (!r.ids.insert(id).second) return {};
  auto raw = TROV_TRY(r.store->get_raw(id));
  if (!raw) return {};
  // A genesis change names a blob, which has to be kept along with it.
  if (auto blob = encoding::parse_genesis(*raw)) r.ids.insert(*blob);
  return {};
}

client::Result<void> reach_file_ref(Reachable& r, const FileRef& file, bool follow_graphs) {
  r.ids.insert(file.blob);
  if (follow_graphs && file.graph) TROV_TRY(reach_graph(r, *file.graph));
  return {};
}

client::Result<void> reach_file_changes(Reachable& r, const std::vector<FileChange>& changes) {
  for (const auto& change : changes) {
    for (const auto* side : {&change.old, &change.new_}) {
      if (!*side) continue;
      TROV_TRY(reach_file_ref(r, **side, true));
    }
    for (const auto& op : change.ops) TROV_TRY(reach_change(r, op));
  }
  return {};
}

}  // namespace trov::local
