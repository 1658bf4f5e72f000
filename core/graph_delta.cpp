/*
 * Encodes and parses graph deltas, and rebuilds a full graph from a stored object that may be one.
 * Resolving takes two passes: it follows base ids downwards, stacking each delta, until it meets a
 * full graph, the empty graph or a graph the memo has, then applies the stacked changes from the
 * bottom up. A graph rebuilt this way is returned only if it hashes to the id asked for.
 */
#include "core/graph_delta.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/graph_encoding.h"
#include "core/object_codec.h"
#include "core/store.h"

namespace trov {

namespace encoding {

bool is_graph_delta(BytesView bytes) { return bytes.starts_with(GRAPH_DELTA_MAGIC); }

std::vector<Hash> delta_change_ids(BytesView ids) {
  // The division drops a partial id at the end; parse_graph_delta refuses such lengths before it
  // calls this.
  std::vector<Hash> out(ids.size() / 32);
  for (size_t i = 0; i < out.size(); ++i)
    std::copy_n(reinterpret_cast<const uint8_t*>(ids.data()) + 32 * i, 32, out[i].bytes.begin());
  return out;
}

CoreResult<std::optional<GraphDelta>> parse_graph_delta(BytesView bytes) {
  if (!is_graph_delta(bytes)) return std::nullopt;
  // A 52-byte header plus 32 bytes per change: 116 bytes hold two change ids, while 100 bytes are
  // refused.
  if (bytes.size() < GRAPH_DELTA_HEADER || (bytes.size() - GRAPH_DELTA_HEADER) % 32 != 0)
    return std::unexpected(CoreError::corrupt("truncated graph delta"));
  GraphDelta d;
  std::copy_n(reinterpret_cast<const uint8_t*>(bytes.data()) + GRAPH_DELTA_MAGIC.size(), 32, d.base.bytes.begin());
  d.depth = static_cast<uint8_t>(bytes[GRAPH_DELTA_HEADER - 1]);
  d.changes = delta_change_ids(bytes.substr(GRAPH_DELTA_HEADER));
  return d;
}

Bytes encode_graph_delta(const GraphDelta& d) {
  Bytes out = start_object(GRAPH_DELTA_MAGIC, 33 + 32 * d.changes.size());
  write_id(out, d.base);
  out.push_back(static_cast<char>(d.depth));
  for (const auto& c : d.changes) write_id(out, c);
  return out;
}

}  // namespace encoding

namespace graph {

GraphSource::GraphSource(const Store& s)
    : store(s), memo([&s](const Hash& id) { return s.cached_graph(id); }) {}

CoreResult<ResolvedGraph> resolve_graph_object(const GraphSource& source, const Hash& id, BytesView stored) {
  if (!encoding::is_graph_delta(stored)) {
    Graph g = TROV_TRY(encoding::decode_graph(stored));
    return ResolvedGraph{std::move(g), stored.size()};
  }

  // Walk down the chain to the first base that is not a delta.
  std::vector<GraphDelta> stack;
  std::optional<Bytes> owned;
  BytesView current = stored;
  Graph g;
  for (;;) {
    auto delta = TROV_TRY(encoding::parse_graph_delta(current));
    if (!delta) {
      g = TROV_TRY(encoding::decode_graph(current));
      break;
    }
    // Tested before the push, so 33 deltas may stack up and a 34th is refused. This also ends a
    // chain that leads back to itself.
    if (stack.size() >= MAX_DELTA_CHAIN)
      return std::unexpected(
          CoreError::corrupt(fmt::format("graph {} is a delta chain without end", hash::short_hex(id))));
    stack.push_back(std::move(*delta));
    const Hash base = stack.back().base;
    // g is still empty at this point, so it already is the start graph and nothing has to be
    // fetched.
    if (is_empty_graph_id(base)) break;
    if (source.memo) {
      if (auto memo = source.memo(base)) {
        g = std::move(*memo);
        break;
      }
    }
    // Overwriting owned ends the life of the bytes current may be viewing. The stacked deltas hold
    // their own copies of the ids, and current is set anew below.
    owned = TROV_TRY(source.store.get_raw(base));
    if (!owned) return std::unexpected(CoreError::missing("graph object", base));
    current = *owned;
  }

  // Apply the deltas nearest the start graph first.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    for (const auto& cid : it->changes) {
      auto change = TROV_TRY(source.store.get_change(cid));
      TROV_TRY(apply_change(g, cid, *change));
    }
  }

  Bytes binary = encoding::encode_graph(g);
  const size_t len = binary.size();
  // The JSON form is built and hashed only when the binary hash differs.
  if (object::hash_object(ObjectKind::Graph, binary) == id || json_graph_id(g) == id)
    return ResolvedGraph{std::move(g), len};
  return std::unexpected(CoreError::corrupt(fmt::format("graph {} does not rebuild to its hash", hash::short_hex(id))));
}

CoreResult<Graph> resolve_graph_bytes(const Store& store, const Hash& id, BytesView stored) {
  auto r = TROV_TRY(resolve_graph_object(GraphSource(store), id, stored));
  return std::move(r.graph);
}

}  // namespace graph

}  // namespace trov
