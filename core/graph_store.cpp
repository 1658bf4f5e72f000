/*
 * Writes changes and graphs to a store in compact forms and restores their full bytes on reading.
 * A writer gets a base from delta_base and passes it with the new graph to store_graph, which
 * turns to the full form whenever a delta over that base cannot be used. The get and expand
 * functions undo this for readers, and delta_chain_ids follows the links from delta to base. No
 * state is kept here between calls; it all lies in the store passed in.
 */
#include "core/graph_store.h"

#include <fmt/format.h>

#include "core/change_encoding.h"
#include "core/codec.h"
#include "core/graph_delta.h"
#include "core/graph_encoding.h"
#include "core/graph_json.h"
#include "core/store.h"

namespace trov::graph {

GraphBase delta_base(const std::optional<FileRef>& file, const Graph& previous) {
  if (file && file->graph) {
    GraphBase base{*file->graph, {}};
    for (const auto& [id, deps] : previous.changes) base.changes.insert(base.changes.end(), id);
    return base;
  }
  return GraphBase{empty_graph_id(), {}};
}

// The blob goes in before the genesis object that names it, so a failure between the two puts
// leaves no genesis object pointing at absent content.
CoreResult<Hash> store_change(const Store& store, const Change& change) {
  if (change.is_genesis()) {
    const Hash id = encoding::change_id(change);
    const Hash blob = TROV_TRY(store.put_blob(change.content));
    TROV_TRY(store.put_with_id(ObjectKind::Change, id, encoding::genesis_object(blob)));
    return id;
  }
  return store.put(ObjectKind::Change, encoding::encode_change(change));
}

CoreResult<Hash> put_graph(const Store& store, const Graph& g) {
  return store.put(ObjectKind::Graph, encoding::encode_graph(g));
}

namespace {

// The changes of `g` that `base` lacks, each after its listed dependencies.
std::vector<Hash> changes_to_apply(const Graph& g, const std::set<Hash>& base) {
  // Depth-first walk with an explicit stack: an id is expanded once, its dependencies are pushed
  // above it, and it is emitted when it surfaces again. If B depends on A and the base is empty,
  // the result is A, B even when B's key comes first.
  std::vector<Hash> out;
  std::set<Hash> visited;
  std::vector<std::pair<Hash, bool>> stack;
  for (const auto& [key, deps0] : g.changes) {
    if (base.contains(key)) continue;
    stack.emplace_back(key, false);
    while (!stack.empty()) {
      auto [id, expanded] = stack.back();
      if (expanded) {
        stack.pop_back();
        out.push_back(id);
        continue;
      }
      // Two changes may push the same dependency before it is visited, so the later copy is
      // dropped here.
      if (base.contains(id) || visited.contains(id)) {
        stack.pop_back();
        continue;
      }
      visited.insert(id);
      // Must be set before the dependencies are pushed, because back() then refers to another
      // entry.
      stack.back().second = true;
      for (const auto& dep : g.changes.at(id))
        if (g.changes.contains(dep) && !visited.contains(dep)) stack.emplace_back(dep, false);
    }
  }
  return out;
}

}  // namespace

CoreResult<Hash> store_graph(const Store& store, const GraphBase& base, const Graph& g) {
  Bytes binary = encoding::encode_graph(g);
  const Hash id = object::hash_object(ObjectKind::Graph, binary);
  // A delta over itself would never reach a full graph.
  if (id == base.id) return store.put(ObjectKind::Graph, binary);
  // A delta only lists changes to add, so a base holding a change that `g` lacks cannot be used.
  for (const auto& c : base.changes)
    if (!g.changes.contains(c)) return store.put(ObjectKind::Graph, binary);

  uint8_t depth = 1;
  if (!is_empty_graph_id(base.id)) {
    auto stored = TROV_TRY(store.get_raw(base.id));
    if (!stored) return store.put(ObjectKind::Graph, binary);
    auto delta = encoding::parse_graph_delta(*stored);
    if (!delta) return store.put(ObjectKind::Graph, binary);
    if (*delta) {
      // A base at depth 31 gives a delta of depth 32; a base already at 32 makes the graph be
      // stored in full, which starts a new chain.
      if ((*delta)->depth >= MAX_DELTA_DEPTH) return store.put(ObjectKind::Graph, binary);
      depth = static_cast<uint8_t>((*delta)->depth + 1);
    }
  }
  GraphDelta d{base.id, depth, changes_to_apply(g, base.changes)};
  TROV_TRY(store.put_with_id(ObjectKind::Graph, id, encoding::encode_graph_delta(d)));
  return id;
}

CoreResult<Bytes> expand_genesis_object(const Store& store, BytesView bytes) {
  auto blob = encoding::parse_genesis(bytes);
  if (!blob) return Bytes(bytes);
  auto content = TROV_TRY(store.get_raw(*blob));
  if (!content) return std::unexpected(CoreError::missing("graph object", *blob));
  return encoding::encode_change(encoding::genesis_change(*content));
}

// The graph is encoded again and hashed to learn which form `id` names: a match means the binary
// form, otherwise the JSON form is returned.
CoreResult<Bytes> expand_delta_bytes(const Store& store, const Hash& id, BytesView bytes) {
  if (!encoding::is_graph_delta(bytes)) return Bytes(bytes);
  Graph g = TROV_TRY(store.get_graph(id));
  Bytes binary = encoding::encode_graph(g);
  if (object::hash_object(ObjectKind::Graph, binary) == id) return binary;
  return encode_graph_json(g);
}

CoreResult<std::optional<Bytes>> get_change_object(const Store& store, const Hash& id) {
  auto bytes = TROV_TRY(store.get_raw(id));
  if (!bytes) return std::nullopt;
  return TROV_TRY(expand_genesis_object(store, *bytes));
}

CoreResult<std::optional<Bytes>> get_graph_object(const Store& store, const Hash& id) {
  auto bytes = TROV_TRY(store.get_raw(id));
  if (!bytes) return std::nullopt;
  return TROV_TRY(expand_delta_bytes(store, id, *bytes));
}

CoreResult<std::vector<Hash>> delta_chain_ids(const Store& store, const Hash& id) {
  std::vector<Hash> out;
  Hash current = id;
  for (size_t taken = 0;; ++taken) {
    auto bytes = TROV_TRY(store.get_raw(current));
    if (!bytes) return out;
    auto delta = TROV_TRY(encoding::parse_graph_delta(*bytes));
    if (!delta) return out;
    // Checked only once another delta is found, so a chain of exactly MAX_DELTA_CHAIN deltas still
    // passes, while a cycle ends in an error.
    if (taken >= MAX_DELTA_CHAIN)
      return std::unexpected(
          CoreError::corrupt(fmt::format("graph {} is a delta chain without end", hash::short_hex(id))));
    out.insert(out.end(), delta->changes.begin(), delta->changes.end());
    if (is_empty_graph_id(delta->base)) return out;
    // Listed before it is read, so a base absent from the store still appears in the result.
    out.push_back(delta->base);
    current = delta->base;
  }
}

CoreResult<Graph> graph_for_file(const Store& store, const std::optional<FileRef>& file) {
  if (!file) return Graph{};
  if (file->graph) return store.get_graph(*file->graph);
  auto content = TROV_TRY(store.get_raw(file->blob));
  // The "graph object" label matters: is_graph_gap tests for it to let a caller switch to another
  // route.
  if (!content) return std::unexpected(CoreError::missing("graph object", file->blob));
  // An empty file has no genesis change, and nothing is stored for it.
  if (content->empty()) return Graph{};
  Change genesis = encoding::genesis_change(*content);
  const Hash id = TROV_TRY(store_change(store, genesis));
  Graph g;
  TROV_TRY(apply_change(g, id, genesis));
  return g;
}

CoreResult<Graph> get_graph(const Store& store, const Hash& id) { return store.get_graph(id); }

bool is_binary_file(const std::optional<FileRef>& file, BytesView content) {
  if (file && file->link) return true;
  if (content.substr(0, 8000).find('\0') != BytesView::npos) return true;
  return !codec::is_utf8(content);
}

}  // namespace trov::graph
