/*
 * Places changes on a graph's live text without rendering it. text_map gives each piece but the
 * root its live offset, if it has one, and the two gaps it must lie between; the locate functions
 * look up a change position in that map. footprint runs the ops of a set of changes through those
 * lookups and keeps the smallest interval covering the results, or gives none when one cannot be
 * placed. live_ranges works straight from the piece graph and needs no map.
 */
#include "core/text_map.h"

#include <algorithm>
#include <tuple>

namespace trov::graph {
namespace {

Placed unplaceable() { return {Placed::Kind::Unplaceable, {}}; }
Placed at(uint64_t lo, uint64_t hi) { return {Placed::Kind::At, {lo, hi}}; }

// A live byte is a single odd coordinate: in a piece that starts at 10 in its change and at 4 in
// the live text, byte 12 is live byte 6, coordinate 13. A dead byte takes the whole gap interval
// of its piece. The caller makes sure that the byte lies in the piece.
Placed place_in(const std::pair<Hash, uint64_t>& key, const Place& p, uint64_t byte) {
  if (p.live) {
    uint64_t c = 2 * (*p.live + byte - key.second) + 1;
    return at(c, c);
  }
  return at(p.gap_before, p.gap_after);
}

// The place holding byte k of change c.
Placed place_byte(const TextMap& map, const Hash& c, uint64_t k) {
  if (map.places.empty()) return unplaceable();
  // upper_bound finds the first piece starting after k, so only the one before it can hold k. That
  // one may still belong to another change or end too early.
  auto it = map.places.upper_bound({c, k});
  if (it == map.places.begin()) return unplaceable();
  --it;
  if (it->first.first != c || k >= it->second.end) return unplaceable();
  return place_in(it->first, it->second, k);
}

}  // namespace

CoreResult<std::optional<TextMap>> text_map(const Graph& g) {
  PieceGraph pg = TROV_TRY(piece_graph(g));
  const std::vector<size_t> o = pg.order();
  // One clean text needs a single total order, so each piece in the order must reach the next.
  for (size_t i = 0; i < o.size(); ++i) {
    if (pg.conflicts[o[i]] || pg.component_size[pg.component[o[i]]] >= 2) return std::optional<TextMap>{};
    if (i + 1 < o.size() && !pg.reaches(o[i], o[i + 1])) return std::optional<TextMap>{};
  }
  TextMap map;
  std::vector<std::optional<uint64_t>> live(pg.pieces.size());
  for (size_t p : o) {
    live[p] = map.total;
    map.total += pg.pieces[p].end - pg.pieces[p].start;
  }
  const size_t nc = pg.rank.size();
  // Bounds per component: its own least live offset and greatest live end, then the nearest live
  // bytes upstream and downstream. No value means nothing live on that side.
  std::vector<std::optional<uint64_t>> first(nc), last(nc), before(nc), after(nc);
  for (size_t p : o) {
    const size_t m = pg.component[p];
    const uint64_t end = *live[p] + (pg.pieces[p].end - pg.pieces[p].start);
    first[m] = first[m] ? std::min(*first[m], *live[p]) : *live[p];
    last[m] = last[m] ? std::max(*last[m], end) : end;
  }
  std::vector<size_t> by_rank(nc);
  for (size_t m = 0; m < nc; ++m) by_rank[pg.rank[m]] = m;
  auto take_max = [](std::optional<uint64_t>& v, const std::optional<uint64_t>& x) {
    if (x) v = v ? std::max(*v, *x) : *x;
  };
  auto take_min = [](std::optional<uint64_t>& v, const std::optional<uint64_t>& x) {
    if (x) v = v ? std::min(*v, *x) : *x;
  };
  // Going by rank makes before[m] final before it is passed to successors; the second loop goes
  // backwards so that after[s] is final first.
  for (size_t m : by_rank) {
    for (size_t s : pg.successors[m]) {
      take_max(before[s], last[m]);
      take_max(before[s], before[m]);
    }
  }
  for (size_t r = nc; r-- > 0;) {
    const size_t m = by_rank[r];
    for (size_t s : pg.successors[m]) {
      take_min(after[m], first[s]);
      take_min(after[m], after[s]);
    }
  }
  for (size_t p = 1; p < pg.pieces.size(); ++p) {
    const size_t m = pg.component[p];
    Place pl;
    pl.live = live[p];
    pl.end = pg.pieces[p].end;
    // A dead piece between live bytes 2 and 3 has before 3 and after 3, so both its gaps are 6.
    pl.gap_before = before[m] ? 2 * *before[m] : 0;
    pl.gap_after = after[m] ? 2 * *after[m] : 2 * map.total;
    map.places[{pg.pieces[p].change, pg.pieces[p].start}] = pl;
  }
  return std::optional<TextMap>(std::move(map));
}

Placed locate_start(const TextMap& map, const ChangeSet& projected, const Pos& pos) {
  if (projected.contains(pos.change)) return {};
  if (pos.change.is_zero()) return unplaceable();
  return place_byte(map, pos.change, pos.offset);
}

// An end-side offset is exclusive, so its anchor is the byte at offset - 1, and offset 0 has none.
// A zero change lands at the start of the text here, while locate_start cannot place it.
Placed locate_end(const TextMap& map, const ChangeSet& projected, const Pos& pos) {
  if (projected.contains(pos.change)) return {};
  if (pos.change.is_zero()) return at(0, 0);
  if (pos.offset == 0) return unplaceable();
  return place_byte(map, pos.change, pos.offset - 1);
}

std::optional<Footprint> footprint(const TextMap& map, std::span<const std::pair<Hash, ChangePtr>> changes) {
  ChangeSet projected;
  for (const auto& [id, c] : changes) projected.insert(id);
  std::optional<Footprint> fp;
  bool failed = false;
  auto widen = [&](const Placed& p) {
    if (p.kind == Placed::Kind::Unplaceable) failed = true;
    if (p.kind != Placed::Kind::At) return;
    if (!fp) {
      fp = p.at;
    } else {
      fp->first = std::min(fp->first, p.at.first);
      fp->second = std::max(fp->second, p.at.second);
    }
  };
  for (const auto& [id, change] : changes) {
    for (const Op& op : change->ops) {
      if (const auto* ins = std::get_if<Insert>(&op)) {
        for (const Pos& u : ins->up) widen(locate_end(map, projected, u));
        for (const Pos& d : ins->down) widen(locate_start(map, projected, d));
        // With no down position nothing bounds the insert from below, so it reaches the end of the
        // text.
        if (ins->down.empty()) widen(at(2 * map.total, 2 * map.total));
      } else if (const auto* del = std::get_if<Delete>(&op)) {
        if (!projected.contains(del->change)) {
          auto it = map.places.upper_bound({del->change, del->start});
          if (it == map.places.begin()) return std::nullopt;
          --it;
          if (it->first.first != del->change) return std::nullopt;
          // End of the stretch covered so far. Deleting [2, 8) over live pieces [0, 5) and [5, 9)
          // moves it from 2 to 5 to 9 and widens by bytes 2, 4, 5 and 7.
          uint64_t reached = del->start;
          for (; it != map.places.end() && it->first.first == del->change && it->first.second < del->end; ++it) {
            const Place& pl = it->second;
            if (pl.end <= del->start) continue;
            if (it->first.second > reached) return std::nullopt;  // a hole
            if (pl.live) {
              const uint64_t lo = std::max(del->start, it->first.second);
              const uint64_t hi = std::min(del->end, pl.end) - 1;
              widen(place_in(it->first, pl, lo));
              widen(place_in(it->first, pl, hi));
            } else {
              widen(at(pl.gap_before, pl.gap_after));
            }
            reached = std::max(reached, pl.end);
          }
          if (reached < del->end) return std::nullopt;
        }
        for (const Edge& e : del->edges) {
          widen(locate_end(map, projected, e.from));
          widen(locate_start(map, projected, e.to));
        }
      } else if (const auto* con = std::get_if<Connect>(&op)) {
        widen(locate_end(map, projected, con->from));
        widen(locate_start(map, projected, con->to));
      }
      if (failed) return std::nullopt;
    }
  }
  return fp;
}

CoreResult<std::vector<Piece>> live_ranges(const Graph& g, const ChangeSet& changes) {
  PieceGraph pg = TROV_TRY(piece_graph(g));
  std::vector<Piece> ps;
  for (size_t p = 1; p < pg.pieces.size(); ++p)
    if (pg.alive[p] && changes.contains(pg.pieces[p].change)) ps.push_back(pg.pieces[p]);
  std::sort(ps.begin(), ps.end());
  std::vector<Piece> out;
  for (const Piece& p : ps) {
    // Sorting puts neighbours side by side, so checking the last range is enough: [0, 3) and [3,
    // 7) of one change become [0, 7).
    if (!out.empty() && out.back().change == p.change && out.back().end == p.start) {
      out.back().end = p.end;
    } else {
      out.push_back(p);
    }
  }
  return out;
}

}  // namespace trov::graph
