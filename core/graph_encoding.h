#pragma once

// The binary graph form ("trov-graph 2\n"), the ids of a graph in its binary
// and JSON forms, and the position and edge codec shared with changes.

#include <set>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/graph.h"
#include "core/object_codec.h"

namespace trov {

namespace encoding {

inline constexpr BytesView GRAPH_MAGIC = "trov-graph 2\n";

// A change reference, then a varint offset.
void write_pos(Bytes& out, const std::vector<Hash>& table, const Pos& p);
CoreResult<Pos> read_pos(Cursor& c, ChangeTable& table);
// `from` and `to` as positions, then a change reference for `change`.
void write_edge(Bytes& out, const std::vector<Hash>& table, const Edge& e);
CoreResult<Edge> read_edge(Cursor& c, ChangeTable& table);

// The ascending list of an ordered id set without the zero id.
std::vector<Hash> table_without_root(const std::set<Hash>& ids);

// Every id that occurs in the graph, ascending, the zero id included when it
// occurs.
std::set<Hash> graph_id_table(const Graph& g);

// The binary form; cannot fail.
Bytes encode_graph(const Graph& g);
// A full graph object in the binary or the JSON form (not a delta).
CoreResult<Graph> decode_graph(BytesView bytes);

}  // namespace encoding

namespace graph {

// The id of the graph's binary form.
Hash graph_id(const Graph& g);
// The id of the graph's JSON form.
Hash json_graph_id(const Graph& g);
// The binary-form and JSON-form ids of the empty graph.
const Hash& empty_graph_id();
const Hash& empty_graph_json_id();
// True for either id of the empty graph.
bool is_empty_graph_id(const Hash& id);

}  // namespace graph

namespace encoding {
inline Hash graph_id(const Graph& g) { return graph::graph_id(g); }
}  // namespace encoding

}  // namespace trov
