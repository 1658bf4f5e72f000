/*
 * Turns a graph into its binary form and back, and derives graph ids by hashing encoded bytes. The
 * binary form opens with a table of the change ids in use, and the five collections after it refer
 * to ids through that table, so writer and reader must take the sections and their fields in the
 * same order. Input without the binary magic is read as JSON instead. Each graph has one id per
 * form, and the ids of the empty graph are kept once worked out.
 */
#include "core/graph_encoding.h"

#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "core/graph_json.h"
#include "core/object.h"

namespace trov {

namespace encoding {

void write_pos(Bytes& out, const std::vector<Hash>& table, const Pos& p) {
  write_change_ref(out, table, p.change);
  write_varint(out, p.offset);
}

CoreResult<Pos> read_pos(Cursor& c, ChangeTable& table) {
  Pos p;
  p.change = TROV_TRY(change_at_index(c, table));
  p.offset = TROV_TRY(read_strict_varint(c));
  return p;
}

void write_edge(Bytes& out, const std::vector<Hash>& table, const Edge& e) {
  write_pos(out, table, e.from);
  write_pos(out, table, e.to);
  write_change_ref(out, table, e.change);
}

CoreResult<Edge> read_edge(Cursor& c, ChangeTable& table) {
  Edge e;
  e.from = TROV_TRY(read_pos(c, table));
  e.to = TROV_TRY(read_pos(c, table));
  e.change = TROV_TRY(change_at_index(c, table));
  return e;
}

// The set is ordered, so the table comes out ascending and without duplicates. The zero id gets no
// entry, although root positions still hand it to write_change_ref.
std::vector<Hash> table_without_root(const std::set<Hash>& ids) {
  std::vector<Hash> out;
  out.reserve(ids.size());
  for (const auto& id : ids)
    if (!id.is_zero()) out.push_back(id);
  return out;
}

namespace {

void add_edge_ids(std::set<Hash>& ids, const Edge& e) {
  ids.insert(e.from.change);
  ids.insert(e.to.change);
  ids.insert(e.change);
}

// Steps through an ordered collection and refuses an element not greater
// than the one before it.
template <class T>
CoreResult<void> check_ascending(const Cursor& c, const std::optional<T>& prev, const T& cur) {
  // Strictly less, so a repeated element fails just like one out of order. The first element has
  // no predecessor and passes.
  if (prev && !(*prev < cur)) return std::unexpected(c.fail("set is not in ascending order"));
  return {};
}

}  // namespace

// Collects every id the graph mentions, including deps and the changes that made deletions. The
// zero id is among them whenever a position uses the root.
std::set<Hash> graph_id_table(const Graph& g) {
  std::set<Hash> ids;
  for (const auto& [key, deps] : g.changes) {
    ids.insert(key);
    ids.insert(deps.begin(), deps.end());
  }
  for (const auto& v : g.vertices) ids.insert(v.change);
  for (const auto& e : g.edges) add_edge_ids(ids, e);
  for (const auto& d : g.deleted_edges) {
    add_edge_ids(ids, d.edge);
    ids.insert(d.by);
  }
  for (const auto& d : g.deleted) {
    ids.insert(d.change);
    ids.insert(d.by);
  }
  return ids;
}

Bytes encode_graph(const Graph& g) {
  const std::vector<Hash> table = table_without_root(graph_id_table(g));
  // The size is an estimate, as the number of deps does not enter into it.
  Bytes out = start_object(GRAPH_MAGIC, 8 + 32 * table.size() + 4 * g.changes.size() + 4 * g.vertices.size() +
                                            6 * g.edges.size() + 7 * g.deleted_edges.size() + 6 * g.deleted.size());
  write_change_table(out, table);
  write_varint(out, g.changes.size());
  // Maps and sets iterate in ascending order, so equal graphs give equal bytes and therefore equal
  // ids. Deps are written as listed, which means their order does affect the id.
  for (const auto& [key, deps] : g.changes) {
    write_change_ref(out, table, key);
    write_varint(out, deps.size());
    for (const auto& d : deps) write_change_ref(out, table, d);
  }
  // A count goes out even for an empty collection, so the empty graph writes five zero counts
  // after its table.
  write_varint(out, g.vertices.size());
  for (const auto& v : g.vertices) {
    write_change_ref(out, table, v.change);
    write_range(out, v.start, v.end);
  }
  write_varint(out, g.edges.size());
  for (const auto& e : g.edges) write_edge(out, table, e);
  write_varint(out, g.deleted_edges.size());
  for (const auto& d : g.deleted_edges) {
    write_edge(out, table, d.edge);
    write_change_ref(out, table, d.by);
  }
  write_varint(out, g.deleted.size());
  for (const auto& d : g.deleted) {
    write_change_ref(out, table, d.change);
    write_range(out, d.start, d.end);
    write_change_ref(out, table, d.by);
  }
  return out;
}

namespace {

CoreResult<Graph> decode_binary_graph(BytesView body) {
  Cursor c{body, "graph"};
  ChangeTable table = TROV_TRY(read_change_table(c));
  Graph g;

  // The second argument matches the fewest parts an element can have: a key and a dep count make 2
  // here. Further down an edge has 5, from two positions of two parts each and its change.
  uint64_t n = TROV_TRY(read_count(c, 2));
  std::optional<Hash> prev_key;
  for (uint64_t i = 0; i < n; ++i) {
    Hash key = TROV_TRY(change_at_index(c, table));
    TROV_TRY(check_ascending(c, prev_key, key));
    prev_key = key;
    uint64_t nd = TROV_TRY(read_count(c, 1));
    std::vector<Hash> deps;
    deps.reserve(nd);
    // No order check here, because the graph keeps deps as a plain list in the order given.
    for (uint64_t j = 0; j < nd; ++j) deps.push_back(TROV_TRY(change_at_index(c, table)));
    // The key was just shown to be greater than all before it, so the end hint is right: insertion
    // takes constant time and cannot meet a duplicate.
    g.changes.emplace_hint(g.changes.end(), key, std::move(deps));
  }

  n = TROV_TRY(read_count(c, 3));
  std::optional<Vertex> prev_v;
  for (uint64_t i = 0; i < n; ++i) {
    Vertex v;
    v.change = TROV_TRY(change_at_index(c, table));
    std::tie(v.start, v.end) = TROV_TRY(read_range(c));
    // Compared once all fields are read, since the order runs over change, start and end together.
    // Two ranges of one change pass if the second starts later.
    TROV_TRY(check_ascending(c, prev_v, v));
    prev_v = v;
    g.vertices.insert(g.vertices.end(), v);
  }

  n = TROV_TRY(read_count(c, 5));
  std::optional<Edge> prev_e;
  for (uint64_t i = 0; i < n; ++i) {
    Edge e = TROV_TRY(read_edge(c, table));
    TROV_TRY(check_ascending(c, prev_e, e));
    prev_e = e;
    g.edges.insert(g.edges.end(), e);
  }

  n = TROV_TRY(read_count(c, 6));
  std::optional<DeletedEdge> prev_de;
  for (uint64_t i = 0; i < n; ++i) {
    DeletedEdge d;
    d.edge = TROV_TRY(read_edge(c, table));
    d.by = TROV_TRY(change_at_index(c, table));
    // The deleting change is part of the order, so one edge may appear twice when two changes
    // deleted it.
    TROV_TRY(check_ascending(c, prev_de, d));
    prev_de = d;
    g.deleted_edges.insert(g.deleted_edges.end(), d);
  }

  n = TROV_TRY(read_count(c, 4));
  std::optional<DeletedRange> prev_dr;
  for (uint64_t i = 0; i < n; ++i) {
    DeletedRange d;
    d.change = TROV_TRY(change_at_index(c, table));
    std::tie(d.start, d.end) = TROV_TRY(read_range(c));
    d.by = TROV_TRY(change_at_index(c, table));
    TROV_TRY(check_ascending(c, prev_dr, d));
    prev_dr = d;
    g.deleted.insert(g.deleted.end(), d);
  }

  // Both checks have to wait until the last section is read, when no more bytes are due and no
  // more references to the table can come.
  TROV_TRY(expect_end(c));
  TROV_TRY(check_all_used(table, c));
  return g;
}

}  // namespace

CoreResult<Graph> decode_graph(BytesView bytes) {
  // The magic alone decides: bytes that begin with it are not tried as JSON when binary decoding
  // fails.
  if (is_binary_graph(bytes)) return decode_binary_graph(bytes.substr(GRAPH_MAGIC.size()));
  auto g = graph::read_graph_json(bytes);
  if (!g) return std::unexpected(CoreError::corrupt(fmt::format("not a trov graph: {}", g.error())));
  return std::move(*g);
}

}  // namespace encoding

namespace graph {

Hash graph_id(const Graph& g) { return object::hash_object(ObjectKind::Graph, encoding::encode_graph(g)); }

// resolve_graph_object accepts this id as well as the binary one, so a delta may be stored under
// either.
Hash json_graph_id(const Graph& g) { return object::hash_object(ObjectKind::Graph, encode_graph_json(g)); }

const Hash& empty_graph_id() {
  // Computed on the first call only; other threads arriving meanwhile wait until it is ready.
  static const Hash id = graph_id(Graph{});
  return id;
}

const Hash& empty_graph_json_id() {
  static const Hash id = json_graph_id(Graph{});
  return id;
}

// Lets a delta chain end at the empty graph under either id without a lookup in the store.
bool is_empty_graph_id(const Hash& id) { return id == empty_graph_id() || id == empty_graph_json_id(); }

}  // namespace graph

}  // namespace trov
