/*
 * Adds changes to a graph, takes them out again, and rewrites the ids in changes and graphs.
 * Applying runs a change's operations in order and tags what it adds with the change's id;
 * deletions become extra records and leave vertices and edges in place. Removal uses those tags to
 * find what belongs to a change, and the recorded deps to refuse while another change needs it.
 * Changes therefore go in after their dependencies and come out before their dependents.
 */
#include "core/graph.h"

#include <algorithm>

#include <fmt/format.h>

namespace trov {

namespace {

// Zero ids pass through untouched, so a root position is still the root after mapping.
Hash map_id(const IdMap& map, const Hash& h) { return h.is_zero() ? h : map(h); }

Pos map_pos(const IdMap& map, const Pos& p) { return Pos{map_id(map, p.change), p.offset}; }

Edge map_edge(const IdMap& map, const Edge& e) {
  return Edge{map_pos(map, e.from), map_pos(map, e.to), map_id(map, e.change)};
}

}  // namespace

// For the content "abc" this takes a single Insert of 0..3 whose up holds just the root. The deps
// list must be truly empty: even a zero id in it gives false.
bool Change::is_genesis() const {
  if (content.empty() || !deps.empty() || ops.size() != 1) return false;
  const auto* ins = std::get_if<Insert>(&ops[0]);
  return ins && ins->up.size() == 1 && ins->up[0].is_root() && ins->down.empty() && ins->start == 0 &&
         ins->end == content.size();
}

// The content is copied as it is and the ops keep their order, so ranges and offsets still index
// the same bytes.
Change Change::map_ids(const IdMap& map) const {
  Change out;
  out.content = content;
  out.deps.reserve(deps.size());
  for (const auto& d : deps) out.deps.push_back(map_id(map, d));
  out.ops.reserve(ops.size());
  for (const auto& op : ops) {
    if (const auto* ins = std::get_if<Insert>(&op)) {
      Insert n{{}, {}, ins->start, ins->end};
      for (const auto& p : ins->up) n.up.push_back(map_pos(map, p));
      for (const auto& p : ins->down) n.down.push_back(map_pos(map, p));
      out.ops.emplace_back(std::move(n));
    } else if (const auto* del = std::get_if<Delete>(&op)) {
      Delete n{map_id(map, del->change), del->start, del->end, {}};
      for (const auto& e : del->edges) n.edges.push_back(map_edge(map, e));
      out.ops.emplace_back(std::move(n));
    } else {
      const auto& con = std::get<Connect>(op);
      out.ops.emplace_back(Connect{map_pos(map, con.from), map_pos(map, con.to)});
    }
  }
  return out;
}

namespace graph {

CoreResult<void> apply_change(Graph& g, const Hash& id, const Change& change) {
  if (g.changes.contains(id)) return {};

  // Gathers all absent deps before failing, so that one error names them together.
  std::vector<Hash> missing;
  for (const auto& d : change.deps)
    if (!d.is_zero() && !g.changes.contains(d)) missing.push_back(d);
  if (!missing.empty()) return std::unexpected(CoreError::missing_deps(std::move(missing)));

  // An op may refer to the zero id, to its own change or to a directly listed dep. If C lists only
  // B, and B lists A, a position of A used in C is refused. unapply_change looks at listed deps
  // alone, so it would not notice an unlisted reference.
  auto covered = [&](const Hash& h) {
    return h.is_zero() || h == id || std::find(change.deps.begin(), change.deps.end(), h) != change.deps.end();
  };
  const std::string short_id = hash::short_hex(id);

  for (const auto& op : change.ops) {
    if (const auto* ins = std::get_if<Insert>(&op)) {
      // With 5 bytes of content, 0..5 passes, 5..5 is empty and 3..6 runs past the end. The checks
      // of an op come before its first insertion, so a failing op adds nothing of its own.
      if (ins->start >= ins->end || ins->end > change.content.size())
        return std::unexpected(CoreError::corrupt(
            fmt::format("graph change {} inserts an invalid range {}..{}", short_id, ins->start, ins->end)));
      for (const auto* list : {&ins->up, &ins->down})
        for (const auto& p : *list)
          if (!covered(p.change))
            return std::unexpected(CoreError::corrupt(fmt::format(
                "graph change {} refers to {} without depending on it", short_id, hash::short_hex(p.change))));
      g.vertices.insert(Vertex{id, ins->start, ins->end});
      // One edge per neighbour: two up positions and one down position give three edges, all made
      // by id.
      for (const auto& u : ins->up) g.edges.insert(Edge{u, Pos{id, ins->start}, id});
      for (const auto& d : ins->down) g.edges.insert(Edge{Pos{id, ins->end}, d, id});
    } else if (const auto* del = std::get_if<Delete>(&op)) {
      bool ok = covered(del->change);
      for (size_t i = 0; ok && i < del->edges.size(); ++i) ok = covered(del->edges[i].change);
      if (!ok)
        return std::unexpected(
            CoreError::corrupt(fmt::format("graph change {} deletes from a change it does not depend on", short_id)));
      g.deleted.insert(DeletedRange{del->change, del->start, del->end, id});
      for (const auto& e : del->edges) g.deleted_edges.insert(DeletedEdge{e, id});
    } else {
      const auto& con = std::get<Connect>(op);
      if (!covered(con.from.change) || !covered(con.to.change))
        return std::unexpected(
            CoreError::corrupt(fmt::format("graph change {} connects positions it does not depend on", short_id)));
      g.edges.insert(Edge{con.from, con.to, id});
    }
  }
  // Recorded last, because the early return at the top takes a known id as fully applied.
  g.changes[id] = change.deps;
  return {};
}

CoreResult<void> unapply_change(Graph& g, const Hash& id) {
  for (const auto& [key, deps] : g.changes)
    if (std::find(deps.begin(), deps.end(), id) != deps.end())
      return std::unexpected(CoreError::conflict(
          fmt::format("cannot unapply {}: {} depends on it", hash::short_hex(id), hash::short_hex(key))));
  // None of these steps needs id to be a key, so they also clear what a change left behind when
  // apply_change failed partway. An id the graph has never seen succeeds with nothing removed.
  g.changes.erase(id);
  std::erase_if(g.vertices, [&](const Vertex& v) { return v.change == id; });
  std::erase_if(g.edges, [&](const Edge& e) { return e.change == id; });
  std::erase_if(g.deleted_edges, [&](const DeletedEdge& d) { return d.by == id; });
  std::erase_if(g.deleted, [&](const DeletedRange& d) { return d.by == id; });
  return {};
}

Graph map_graph_ids(const Graph& g, const IdMap& map) {
  Graph out;
  for (const auto& [key, deps] : g.changes) {
    std::vector<Hash> mapped;
    mapped.reserve(deps.size());
    for (const auto& d : deps) mapped.push_back(map_id(map, d));
    // If two keys map to one id, the later key in the old order wins and its deps replace the
    // earlier ones.
    out.changes.insert_or_assign(map_id(map, key), std::move(mapped));
  }
  for (const auto& v : g.vertices) out.vertices.insert(Vertex{map_id(map, v.change), v.start, v.end});
  for (const auto& e : g.edges) out.edges.insert(map_edge(map, e));
  for (const auto& d : g.deleted_edges) out.deleted_edges.insert(DeletedEdge{map_edge(map, d.edge), map_id(map, d.by)});
  for (const auto& d : g.deleted)
    out.deleted.insert(DeletedRange{map_id(map, d.change), d.start, d.end, map_id(map, d.by)});
  return out;
}

bool contains_change(const Graph& g, const Hash& id) { return g.changes.contains(id); }

}  // namespace graph

namespace encoding {

bool is_binary_change(BytesView bytes) { return bytes.size() >= 14 && bytes.starts_with("trov-change 2\n"); }

bool is_binary_graph(BytesView bytes) { return bytes.size() >= 13 && bytes.starts_with("trov-graph 2\n"); }

}  // namespace encoding

}  // namespace trov
