#pragma once

// The change graph: a text file held as byte ranges of the changes that built
// it. A Change carries new bytes and operations that hang ranges of them into
// the graph, delete ranges and edges, or connect existing positions. A Graph
// is the accumulated result of applying changes, each after its
// dependencies; it only grows. Which bytes are alive, in which order, and
// where changes conflict is derived by the piece graph (core/piece_graph.h).

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/hash.h"

namespace trov {

// A position: between byte offset-1 and byte offset of a change's content.
struct Pos {
  Hash change;
  uint64_t offset = 0;

  auto operator<=>(const Pos&) const = default;
  bool operator==(const Pos&) const = default;
  bool is_root() const { return offset == 0 && change.is_zero(); }
};

// The start of every file: the all-zero id at offset 0.
inline constexpr Pos ROOT{};

// The byte just before `from` is followed by the byte at `to`; `change` made it.
struct Edge {
  Pos from;
  Pos to;
  Hash change;

  auto operator<=>(const Edge&) const = default;
  bool operator==(const Edge&) const = default;
};

// Bytes [start, end) of a change's content belong to the file graph.
struct Vertex {
  Hash change;
  uint64_t start = 0;
  uint64_t end = 0;

  auto operator<=>(const Vertex&) const = default;
  bool operator==(const Vertex&) const = default;
};

// Change `by` deleted `edge`.
struct DeletedEdge {
  Edge edge;
  Hash by;

  auto operator<=>(const DeletedEdge&) const = default;
  bool operator==(const DeletedEdge&) const = default;
};

// Change `by` deleted bytes [start, end) of change `change`.
struct DeletedRange {
  Hash change;
  uint64_t start = 0;
  uint64_t end = 0;
  Hash by;

  auto operator<=>(const DeletedRange&) const = default;
  bool operator==(const DeletedRange&) const = default;
};

// Hangs bytes [start, end) of the change's own content between the
// positions of `up` (what comes before) and those of `down` (what follows).
struct Insert {
  std::vector<Pos> up;
  std::vector<Pos> down;
  uint64_t start = 0;
  uint64_t end = 0;

  bool operator==(const Insert&) const = default;
};

// Deletes bytes [start, end) of change `change`, and the listed edges.
struct Delete {
  Hash change;
  uint64_t start = 0;
  uint64_t end = 0;
  std::vector<Edge> edges;

  bool operator==(const Delete&) const = default;
};

// Adds an edge between two existing positions.
struct Connect {
  Pos from;
  Pos to;

  bool operator==(const Connect&) const = default;
};

// The three operations, in this order (their index + 1 is the binary tag).
using Op = std::variant<Insert, Delete, Connect>;

// A caller-supplied rewriting of ids; the all-zero id is never passed to it.
using IdMap = std::function<Hash(const Hash&)>;

struct Change {
  std::vector<Hash> deps;  // a zero id among them stands for nothing
  std::vector<Op> ops;
  Bytes content;           // the bytes that Insert ranges index

  bool operator==(const Change&) const = default;

  // No deps, and one Insert of the whole non-empty content below the root
  // with no `down` position.
  bool is_genesis() const;
  // A copy with every non-zero id replaced by `map`'s result.
  Change map_ids(const IdMap& map) const;
};

// Changes are decoded once and handed out shared and read-only.
using ChangePtr = std::shared_ptr<const Change>;

struct Graph {
  std::map<Hash, std::vector<Hash>> changes;  // applied change -> its deps as listed
  std::set<Vertex> vertices;
  std::set<Edge> edges;
  std::set<DeletedEdge> deleted_edges;
  std::set<DeletedRange> deleted;

  bool operator==(const Graph&) const = default;
  bool empty() const {
    return changes.empty() && vertices.empty() && edges.empty() && deleted_edges.empty() && deleted.empty();
  }

  // A copy with every non-zero id rewritten (graph::map_graph_ids).
  Graph map_ids(const IdMap& map) const;
};

namespace graph {

// Applies one change to `g` after its dependencies. Applying an id already in
// `g` does nothing. Fails with MissingDeps (graph unchanged) or Corrupt (the
// ops before the failing one have taken effect; the change is not recorded).
CoreResult<void> apply_change(Graph& g, const Hash& id, const Change& change);

// Takes change `id` out of `g`: its key, vertices, edges it made and the
// deletions it recorded. Fails with Conflict, changing nothing, when another
// applied change depends on it.
CoreResult<void> unapply_change(Graph& g, const Hash& id);

// A new graph with every non-zero id replaced by `map`'s result; each
// collection is rebuilt in its order, equal elements kept once.
Graph map_graph_ids(const Graph& g, const IdMap& map);

// True when `id` is a key of `g.changes`.
bool contains_change(const Graph& g, const Hash& id);

}  // namespace graph

inline Graph Graph::map_ids(const IdMap& map) const { return graph::map_graph_ids(*this, map); }

namespace encoding {
// At least 14 bytes beginning "trov-change 2\n".
bool is_binary_change(BytesView bytes);
// At least 13 bytes beginning "trov-graph 2\n".
bool is_binary_graph(BytesView bytes);
}  // namespace encoding

}  // namespace trov
