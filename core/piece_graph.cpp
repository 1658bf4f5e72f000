/*
 * Splits the vertices of a graph into pieces that edges and deletions no longer cut through, then
 * works out which pieces live, where changes disagree, and how the pieces are ordered. piece_graph
 * gathers the cut positions through vertex_at before it makes pieces, because graph edges are then
 * attached by exact piece start and end. Aliveness follows from the edges, conflicts from
 * aliveness and the dependency walk, and ranks from the strongly connected components, so the
 * steps build on one another. The finished ranks then serve reaches, as a search bound, and order,
 * as the main sort key.
 */
#include "core/piece_graph.h"

#include <algorithm>
#include <map>
#include <queue>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace trov {

namespace {

struct PosHasher {
  size_t operator()(const Pos& p) const noexcept { return HashHasher{}(p.change) ^ (p.offset * 0x9e3779b97f4a7c15ULL); }
};

struct PairHasher {
  size_t operator()(const std::pair<Hash, Hash>& p) const noexcept {
    return HashHasher{}(p.first) * 31 + HashHasher{}(p.second);
  }
};

struct RangeBy {
  uint64_t start, end;
  Hash by;
};

// The deleted ranges of one change in the order of the graph's `deleted`
// (so by ascending start), with the greatest end of each prefix.
struct ChangeRanges {
  std::vector<RangeBy> list;
  // Ranges may overlap or nest, so a later range can end before an earlier one. The running
  // maximum tells when no range further back can still reach a position.
  std::vector<uint64_t> max_end;

  // Calls f(range) for every range with start <= k < end, in list order.
  template <class F>
  void covering(uint64_t k, F&& f) const {
    size_t n = static_cast<size_t>(
        std::upper_bound(list.begin(), list.end(), k, [](uint64_t v, const RangeBy& r) { return v < r.start; }) -
        list.begin());
    // Walks back until the whole remaining prefix ends at or before k. With [0,10), [2,4), [5,6)
    // the maxima are 10, 10, 10; for k = 5 the walk goes back to index 0, and the loop below
    // reports [0,10) and [5,6) but not [2,4).
    size_t lo = n;
    while (lo > 0 && max_end[lo - 1] > k) --lo;
    for (size_t i = lo; i < n; ++i)
      if (k < list[i].end) f(list[i]);
  }
};

CoreError refers_to(const Pos& p) {
  return CoreError::corrupt(fmt::format("graph refers to byte {} of change {}, which it does not contain", p.offset,
                                        hash::short_hex(p.change)));
}

// Answers whether one change depends on another, through the dependency
// lists of the graph's `changes`. Each change gets a level (one more than
// the highest level among its dependencies) so that a walk never enters
// changes that cannot lead to the one sought: a change depends only on
// changes of lower levels. Changes caught in a loop of dependency lists
// (possible only in a damaged object) get no level and are never skipped.
class Dependencies {
 public:
  explicit Dependencies(const Graph& g) : g_(g) {}

  bool depends_on(const Hash& k, const Hash& d) {
    // Levels are computed at the first question, so a graph that never raises one does not pay for
    // them.
    if (levels_.empty() && !g_.changes.empty()) compute_levels();
    const uint64_t ld = level(d);
    // With both levels known, a change at the same level as d or below it cannot depend on d, so
    // only identity is left to test.
    if (ld != NONE && level(k) != NONE && level(k) <= ld) return k == d;
    std::vector<Hash> stack{k};
    std::unordered_set<Hash, HashHasher> seen{k};
    while (!stack.empty()) {
      Hash cur = stack.back();
      stack.pop_back();
      if (cur == d) return true;
      auto it = g_.changes.find(cur);
      if (it == g_.changes.end()) continue;
      for (const auto& dep : it->second) {
        // The sought id must be exempt from the level test: its own level equals ld, so it would
        // be skipped and never found.
        if (ld != NONE && dep != d) {
          const uint64_t l = level(dep);
          if (l != NONE && l <= ld) continue;
        }
        if (seen.insert(dep).second) stack.push_back(dep);
      }
    }
    return false;
  }

 private:
  static constexpr uint64_t NONE = static_cast<uint64_t>(-1);

  uint64_t level(const Hash& id) const {
    auto it = levels_.find(id);
    return it == levels_.end() ? NONE : it->second;
  }

  // Kahn's order over the dependency lists; ids that are not keys are
  // outside the graph and count as level 0 below their dependents.
  void compute_levels() {
    std::unordered_map<Hash, size_t, HashHasher> waiting;
    std::unordered_map<Hash, std::vector<Hash>, HashHasher> dependents;
    std::vector<Hash> ready;
    for (const auto& [id, deps] : g_.changes) {
      std::unordered_set<Hash, HashHasher> inside;
      for (const auto& dep : deps)
        if (g_.changes.contains(dep) && inside.insert(dep).second) dependents[dep].push_back(id);
      waiting[id] = inside.size();
      if (inside.empty()) ready.push_back(id);
    }
    for (const Hash& id : ready) levels_[id] = 0;
    while (!ready.empty()) {
      Hash cur = ready.back();
      ready.pop_back();
      const uint64_t l = levels_[cur];
      auto it = dependents.find(cur);
      if (it == dependents.end()) continue;
      for (const Hash& next : it->second) {
        uint64_t& nl = levels_.try_emplace(next, 0).first->second;
        // A change becomes ready only after its last inside dependency has been processed, so the
        // maximum is final when it is read: dependencies at levels 0 and 2 give level 3.
        nl = std::max(nl, l + 1);
        if (--waiting[next] == 0) ready.push_back(next);
      }
    }
    // Changes in a loop received a level from some dependencies but never
    // became ready: they have none.
    for (const auto& [id, count] : waiting)
      if (count != 0) levels_.erase(id);
  }

  const Graph& g_;
  std::unordered_map<Hash, uint64_t, HashHasher> levels_;
};

}  // namespace

namespace graph {

CoreResult<size_t> vertex_at(std::span<const Vertex> table, const Pos& pos, Side side) {
  // First vertex whose key is above the position (start side: strictly
  // above; end side: at or above).
  auto key_less = [](const Vertex& v, const Pos& p) {
    return std::tie(v.change, v.start) < std::tie(p.change, p.offset);
  };
  auto key_le = [](const Pos& p, const Vertex& v) {
    return std::tie(p.change, p.offset) < std::tie(v.change, v.start);
  };
  // The side decides who owns a boundary. With vertices [0,5) and [5,9) of one change, offset 5
  // belongs to the first on the end side and to the second on the start side.
  auto it = side == Side::End ? std::lower_bound(table.begin(), table.end(), pos, key_less)
                              : std::upper_bound(table.begin(), table.end(), pos, key_le);
  if (it == table.begin()) return std::unexpected(refers_to(pos));
  --it;
  const Vertex& v = *it;
  // The entry before the bound may belong to another change or end short of the position, so both
  // the change and the range are checked.
  bool holds = v.change == pos.change &&
               (side == Side::End ? (v.start < pos.offset && pos.offset <= v.end)
                                  : (v.start <= pos.offset && pos.offset < v.end));
  if (!holds) return std::unexpected(refers_to(pos));
  return static_cast<size_t>(it - table.begin());
}

CoreResult<PieceGraph> piece_graph(const Graph& g) {
  // 1. The vertex table: one vertex per (change, start), the last one wins.
  std::vector<Vertex> table;
  table.reserve(g.vertices.size());
  // Only neighbours are compared, so this relies on the vertices being sorted by (change, start),
  // as do the binary searches over the table below.
  for (const auto& v : g.vertices) {
    if (!table.empty() && table.back().change == v.change && table.back().start == v.start)
      table.back() = v;
    else
      table.push_back(v);
  }
  std::vector<std::vector<uint64_t>> cuts(table.size());
  auto note = [&](size_t vi, uint64_t k) {
    // Positions on a vertex's own boundary are dropped, as cutting there would make an empty
    // piece.
    if (table[vi].start < k && k < table[vi].end) cuts[vi].push_back(k);
  };

  // 2. Cuts from edges.
  for (const auto& e : g.edges) {
    // The root has no vertex in the table; it is served by piece 0, which is registered under ROOT
    // further down.
    if (!e.from.is_root()) note(TROV_TRY(vertex_at(table, e.from, Side::End)), e.from.offset);
    note(TROV_TRY(vertex_at(table, e.to, Side::Start)), e.to.offset);
  }

  // 3. Cuts from deletions, grouped by the change whose bytes they delete.
  std::unordered_map<Hash, ChangeRanges, HashHasher> deleted_of;
  for (const auto& d : g.deleted) {
    auto& cr = deleted_of[d.change];
    // The new maximum is computed before the range is appended, so both vectors stay the same
    // length, entry for entry.
    cr.max_end.push_back(cr.list.empty() ? d.end : std::max(cr.max_end.back(), d.end));
    cr.list.push_back(RangeBy{d.start, d.end, d.by});
  }
  for (const auto& d : g.deleted) {
    auto first = std::lower_bound(table.begin(), table.end(), d.change,
                                  [](const Vertex& v, const Hash& c) { return v.change < c; });
    // One deletion may span several vertices, and note keeps just the ends that fall inside each.
    // Deleting [3,7) from a vertex [0,10) cuts at 3 and 7 and yields [0,3), [3,7) and [7,10).
    for (auto it = first; it != table.end() && it->change == d.change && it->start < d.end; ++it) {
      if (d.start < it->end) {
        size_t vi = static_cast<size_t>(it - table.begin());
        note(vi, d.start);
        note(vi, d.end);
      }
    }
  }

  PieceGraph pg;
  pg.graph = &g;

  // 5. Pieces, with the inner edges between the pieces of one vertex.
  std::unordered_map<Pos, size_t, PosHasher> start_map, end_map;
  // The root takes index 0 in all per-piece vectors, which must grow together from here on.
  pg.pieces.push_back(Piece{Hash{}, 0, 0});
  pg.in_edges.emplace_back();
  pg.next.emplace_back();
  end_map[ROOT] = 0;
  for (size_t vi = 0; vi < table.size(); ++vi) {
    const Vertex& v = table[vi];
    auto& cs = cuts[vi];
    std::sort(cs.begin(), cs.end());
    // Several edges and deletions can name the same position, and a repeated cut would produce a
    // zero-length piece.
    cs.erase(std::unique(cs.begin(), cs.end()), cs.end());
    const ChangeRanges* ranges = nullptr;
    if (auto it = deleted_of.find(v.change); it != deleted_of.end()) ranges = &it->second;
    uint64_t lo = v.start;
    // The bound is inclusive because k cuts make k + 1 pieces; the last round runs to the vertex's
    // end.
    for (size_t ci = 0; ci <= cs.size(); ++ci) {
      uint64_t hi = ci < cs.size() ? cs[ci] : v.end;
      size_t n = pg.pieces.size();
      pg.pieces.push_back(Piece{v.change, lo, hi});
      pg.in_edges.emplace_back();
      pg.next.emplace_back();
      start_map[Pos{v.change, lo}] = n;
      end_map[Pos{v.change, hi}] = n;
      // The first piece of a vertex has no inner edge and so lives only through graph edges. Later
      // pieces hang on the piece before them, and any deletion covering their first byte kills
      // that inner edge. Testing the first byte is enough, since the cuts leave no deletion
      // starting or ending inside a piece.
      if (ci > 0) {
        InEdge in{std::nullopt, {}, v.change};
        if (ranges)
          ranges->covering(lo, [&](const RangeBy& r) { in.deleted_by.push_back(r.by); });
        pg.in_edges[n].push_back(std::move(in));
        pg.next[n - 1].push_back(n);
      }
      lo = hi;
    }
  }

  // 6. Deleted edges grouped by edge (the set is ordered by edge first).
  std::map<Edge, std::vector<Hash>> deleted_edges;
  for (const auto& d : g.deleted_edges) deleted_edges[d.edge].push_back(d.by);

  // 7. Graph edges.
  for (const auto& e : g.edges) {
    auto src = end_map.find(e.from);
    if (src == end_map.end()) return std::unexpected(CoreError::corrupt("edge source is not a piece end"));
    auto dst = start_map.find(e.to);
    if (dst == start_map.end()) return std::unexpected(CoreError::corrupt("edge target is not a piece start"));
    InEdge in{e, {}, e.change};
    if (auto it = deleted_edges.find(e); it != deleted_edges.end()) in.deleted_by = it->second;
    if (auto it = deleted_of.find(e.to.change); it != deleted_of.end()) {
      // Unlike an inner edge, a graph edge is not killed by another change's range deletion. It
      // dies when it is listed in deleted_edges or when its own maker also deleted the target's
      // first byte. If X links to byte 4 of C and deletes [2,6) of C, X's edge is dead; if only Y
      // deleted that range, X's edge stays alive.
      bool own = false;
      it->second.covering(e.to.offset, [&](const RangeBy& r) { own = own || r.by == e.change; });
      if (own && std::find(in.deleted_by.begin(), in.deleted_by.end(), e.change) == in.deleted_by.end())
        in.deleted_by.push_back(e.change);
    }
    pg.in_edges[dst->second].push_back(std::move(in));
    pg.next[src->second].push_back(dst->second);
  }

  const size_t n = pg.pieces.size();

  // 8. Alive.
  pg.alive.assign(n, false);
  // The root has no entering edge to prove it alive, so it is set by hand. For the others one live
  // edge suffices, whether or not the piece it comes from is alive.
  pg.alive[0] = true;
  for (size_t p = 1; p < n; ++p)
    pg.alive[p] = std::any_of(pg.in_edges[p].begin(), pg.in_edges[p].end(), [](const InEdge& e) { return e.alive(); });

  // 9. Delete conflicts.
  pg.conflicts.assign(n, std::nullopt);
  std::unordered_map<std::pair<Hash, Hash>, bool, PairHasher> dep_memo;
  Dependencies dependencies(g);
  auto keeper_depends = [&](const Hash& k, const Hash& d) {
    // A zero deleter id counts as known to every keeper, so it never causes a conflict by itself.
    if (k == d || d.is_zero()) return true;
    auto [it, fresh] = dep_memo.try_emplace({k, d}, false);
    if (fresh) it->second = dependencies.depends_on(k, d);
    return it->second;
  };
  for (size_t p = 1; p < n; ++p) {
    if (!pg.alive[p]) continue;
    // D holds the deleters found on any entering edge, live or dead; K holds the makers of the
    // live ones.
    std::set<Hash> D, K;
    for (const auto& in : pg.in_edges[p]) {
      D.insert(in.deleted_by.begin(), in.deleted_by.end());
      if (in.alive()) K.insert(in.made_by);
    }
    if (D.empty()) continue;
    // A single keeper must depend on all deleters. If k1 depends only on d1 and k2 only on d2,
    // neither kept the piece knowing of both deletions, and the conflict stands.
    bool resolved = std::any_of(K.begin(), K.end(), [&](const Hash& k) {
      return std::all_of(D.begin(), D.end(), [&](const Hash& d) { return keeper_depends(k, d); });
    });
    if (!resolved)
      pg.conflicts[p] = DeleteConflict{std::vector<Hash>(D.begin(), D.end()), std::vector<Hash>(K.begin(), K.end())};
  }

  // 10. Strongly connected components (Tarjan, iteratively).
  constexpr size_t NONE = static_cast<size_t>(-1);
  pg.component.assign(n, NONE);
  std::vector<size_t> index(n, NONE), low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<size_t> tarjan;
  // The explicit stack replaces recursion, whose depth would grow with the length of a chain of
  // pieces.
  std::vector<std::pair<size_t, size_t>> work;  // (piece, next successor index)
  size_t counter = 0, components = 0;
  for (size_t root = 0; root < n; ++root) {
    if (index[root] != NONE) continue;
    work.emplace_back(root, 0);
    index[root] = low[root] = counter++;
    tarjan.push_back(root);
    on_stack[root] = true;
    while (!work.empty()) {
      // These are references into work. The emplace_back below may move the elements, so i is
      // advanced before it and neither is used after it.
      auto& [v, i] = work.back();
      if (i < pg.next[v].size()) {
        size_t w = pg.next[v][i++];
        if (index[w] == NONE) {
          index[w] = low[w] = counter++;
          tarjan.push_back(w);
          on_stack[w] = true;
          work.emplace_back(w, 0);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      // The index is copied because pop_back ends the life of the element that v refers to.
      size_t done = v;
      work.pop_back();
      if (!work.empty()) low[work.back().first] = std::min(low[work.back().first], low[done]);
      // Nothing reachable from here leads to an earlier piece on the stack, so everything above
      // and including this piece forms one component.
      if (low[done] == index[done]) {
        size_t w;
        do {
          w = tarjan.back();
          tarjan.pop_back();
          on_stack[w] = false;
          pg.component[w] = components;
        } while (w != done);
        ++components;
      }
    }
  }

  // 11. Component order: a topological order, least key first.
  std::vector<Piece> key(components);
  std::vector<bool> have_key(components, false);
  pg.component_size.assign(components, 0);
  for (size_t p = 0; p < n; ++p) {
    size_t c = pg.component[p];
    ++pg.component_size[c];
    const Piece& pc = pg.pieces[p];
    if (!have_key[c] || std::tie(pc.change, pc.start) < std::tie(key[c].change, key[c].start)) {
      key[c] = pc;
      have_key[c] = true;
    }
  }
  pg.successors.assign(components, {});
  for (size_t p = 0; p < n; ++p)
    for (size_t q : pg.next[p])
      if (pg.component[q] != pg.component[p]) pg.successors[pg.component[p]].push_back(pg.component[q]);
  // Counted after duplicates are removed, because the loop below lowers a count once per successor
  // entry.
  std::vector<size_t> incoming(components, 0);
  for (auto& s : pg.successors) {
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    for (size_t c : s) ++incoming[c];
  }
  using Entry = std::tuple<Hash, uint64_t, size_t>;
  // std::greater puts the least key on top. Ranks among ready components thus follow change id and
  // start, not the numbers that the search happened to give them.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> ready;
  for (size_t c = 0; c < components; ++c)
    if (incoming[c] == 0) ready.emplace(key[c].change, key[c].start, c);
  pg.rank.assign(components, 0);
  size_t next_rank = 0;
  while (!ready.empty()) {
    size_t c = std::get<2>(ready.top());
    ready.pop();
    pg.rank[c] = next_rank++;
    for (size_t s : pg.successors[c])
      if (--incoming[s] == 0) ready.emplace(key[s].change, key[s].start, s);
  }
  return pg;
}

}  // namespace graph

bool PieceGraph::reaches(size_t a, size_t b) const {
  const size_t A = component[a], B = component[b];
  // Successors always have a higher rank, so a lower-ranked target is refused without a search.
  if (A == B || rank[B] < rank[A]) return false;
  // Raising the stamp forgets all earlier marks at once. When it wraps to 0, or the vector does
  // not fit yet, the marks are refilled so that an old one cannot match a new stamp. This scratch
  // is written even though the method is const, so concurrent calls on one object need outside
  // locking.
  if (seen_.size() != successors.size() || ++stamp_ == 0) {
    seen_.assign(successors.size(), 0);
    stamp_ = 1;
  }
  // Breadth first, entering only components ranked at most B's.
  queue_.clear();
  queue_.push_back(A);
  seen_[A] = stamp_;
  for (size_t head = 0; head < queue_.size(); ++head) {
    size_t c = queue_[head];
    if (c == B) return true;
    for (size_t s : successors[c]) {
      if (seen_[s] != stamp_ && rank[s] <= rank[B]) {
        seen_[s] = stamp_;
        queue_.push_back(s);
      }
    }
  }
  return false;
}

std::vector<size_t> PieceGraph::order() const {
  std::vector<size_t> out;
  for (size_t p = 1; p < pieces.size(); ++p)
    if (alive[p]) out.push_back(p);
  // Pieces of one cyclic component share a rank, so change id and start decide among them.
  std::stable_sort(out.begin(), out.end(), [&](size_t x, size_t y) {
    return std::tie(rank[component[x]], pieces[x].change, pieces[x].start) <
           std::tie(rank[component[y]], pieces[y].change, pieces[y].start);
  });
  return out;
}

}  // namespace trov
