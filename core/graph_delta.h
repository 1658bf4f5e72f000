#pragma once

// Graph deltas: a graph object stored as the id of a base graph and the ids
// of the changes that turn the base into it, kept under the id of the graph
// it stands for; and the rebuilding of a graph from a stored object that may
// be a chain of deltas, checked against the id it was stored under.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/graph.h"

namespace trov {

class Store;

struct GraphDelta {
  Hash base;
  uint8_t depth = 0;
  std::vector<Hash> changes;  // in the order they are applied

  bool operator==(const GraphDelta&) const = default;
};

namespace encoding {

inline constexpr BytesView GRAPH_DELTA_MAGIC = "trov-graph-delta 1\n";
// Magic, base id and depth byte; each change id follows in 32 bytes.
inline constexpr size_t GRAPH_DELTA_HEADER = 52;

// At least 19 bytes beginning with the delta magic.
bool is_graph_delta(BytesView bytes);
// None when the bytes are not a delta; Corrupt "truncated graph delta" when
// they begin with the magic but have a bad length.
CoreResult<std::optional<GraphDelta>> parse_graph_delta(BytesView bytes);
Bytes encode_graph_delta(const GraphDelta& d);

// The change ids after the depth byte, cut into 32-byte ids.
std::vector<Hash> delta_change_ids(BytesView ids);

}  // namespace encoding

namespace graph {

// The longest chain of deltas that is followed.
inline constexpr size_t MAX_DELTA_CHAIN = 33;

// Where graph resolution finds objects: a store, and a memo of graphs
// already at hand (the store's cached_graph unless told otherwise).
struct GraphSource {
  const Store& store;
  std::function<std::optional<Graph>(const Hash&)> memo;

  explicit GraphSource(const Store& s);
  GraphSource(const Store& s, std::function<std::optional<Graph>(const Hash&)> m) : store(s), memo(std::move(m)) {}
};

struct ResolvedGraph {
  Graph graph;
  // The stored length for a full graph; the length of the rebuilt graph's
  // binary form for a delta.
  size_t byte_count = 0;
};

// Rebuilds the graph stored under `id` as `stored`. A full graph is decoded
// as it is (the caller checks its id); a delta chain is followed, its
// changes applied, and the result must have `id` in its binary or JSON form.
CoreResult<ResolvedGraph> resolve_graph_object(const GraphSource& source, const Hash& id, BytesView stored);

// The same with the store's own memo, giving the graph alone.
CoreResult<Graph> resolve_graph_bytes(const Store& store, const Hash& id, BytesView stored);

}  // namespace graph

}  // namespace trov
