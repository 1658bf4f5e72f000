#include "core/live_text.h"

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace trov::graph {
namespace {

struct Region {
  size_t lo, hi;
};

// Reachability between components within a band of ranks, by one search
// per question instead of one per pair: forward from a component over
// `successors`, or backward over their reverse. A path between two
// components only passes components ranked between them, so a search
// that stays inside the band of the pieces asked about is exact.
class Band {
 public:
  explicit Band(const PieceGraph& pg) : pg_(pg), seen_(pg.successors.size(), 0) {
    preds_.resize(pg.successors.size());
    for (size_t c = 0; c < pg.successors.size(); ++c)
      for (size_t s : pg.successors[c]) preds_[s].push_back(c);
  }

  // Marks the components reached from `from` (itself excluded unless on a
  // loop, which components never are) with ranks at most `max_rank`.
  void forward(size_t from, size_t max_rank) { search(from, max_rank, true); }
  // Marks the components that reach `to`, with ranks at least `min_rank`.
  void backward(size_t to, size_t min_rank) { search(to, min_rank, false); }

  bool marked(size_t c) const { return seen_[c] == stamp_ && c != origin_; }

  // Whether `from` reaches `to` (forward) or is reached by it (backward),
  // skipping components remembered as not leading there; a search that
  // fails adds everything it met to that memory. The memory holds for one
  // target and direction at a time.
  bool leads(size_t from, size_t to, bool fwd) {
    if (from == to) return false;
    if (!memo_ || memo_->first != to || memo_->second != fwd) {
      memo_ = std::pair{to, fwd};
      no_.clear();
    }
    if (no_.contains(from)) return false;
    const size_t bound = pg_.rank[to];
    if (fwd ? pg_.rank[from] > bound : pg_.rank[from] < bound) return false;
    search(from, bound, fwd, &no_);
    if (seen_[to] == stamp_) return true;
    no_.insert(queue_.begin(), queue_.end());
    return false;
  }
  const std::vector<size_t>& preds(size_t c) const { return preds_[c]; }

  // The components marked by the last search.
  std::span<const size_t> found() const { return std::span<const size_t>(queue_).subspan(1); }

 private:
  void search(size_t origin, size_t bound, bool fwd, const std::unordered_set<size_t>* skip = nullptr) {
    if (++stamp_ == 0) {
      std::fill(seen_.begin(), seen_.end(), 0);
      stamp_ = 1;
    }
    origin_ = origin;
    queue_.clear();
    queue_.push_back(origin);
    seen_[origin] = stamp_;
    for (size_t head = 0; head < queue_.size(); ++head) {
      const auto& next = fwd ? pg_.successors[queue_[head]] : preds_[queue_[head]];
      for (size_t c : next) {
        if (seen_[c] == stamp_) continue;
        if (fwd ? pg_.rank[c] > bound : pg_.rank[c] < bound) continue;
        if (skip && skip->contains(c)) continue;
        seen_[c] = stamp_;
        queue_.push_back(c);
      }
    }
  }

  const PieceGraph& pg_;
  std::vector<std::vector<size_t>> preds_;
  std::vector<uint32_t> seen_;
  std::vector<size_t> queue_;
  uint32_t stamp_ = 0;
  size_t origin_ = 0;
  std::optional<std::pair<size_t, bool>> memo_;
  std::unordered_set<size_t> no_;
};

// The regions of order conflict over the piece order `o`.
std::vector<Region> order_regions(const PieceGraph& pg, const std::vector<size_t>& o, Band& band) {
  std::vector<Region> regions;
  const size_t n = o.size();
  auto comp = [&](size_t k) { return pg.component[o[k]]; };
  auto rank = [&](size_t k) { return pg.rank[comp(k)]; };
  size_t q = 0;
  while (q + 1 < n) {
    if (reaches_fast(pg, o[q], o[q + 1])) {
      ++q;
      continue;
    }
    size_t lo = q, hi = q + 1;
    // The region member that the last failing test missed: tried first.
    std::optional<size_t> left_miss, right_miss;
    while (true) {
      bool moved = false;
      // o[lo - 1] fails to reach some piece of the region.
      auto left_fails = [&] {
        if (left_miss && !band.leads(comp(lo - 1), *left_miss, true)) return true;
        size_t max_rank = 0;
        for (size_t k = lo; k <= hi; ++k) max_rank = std::max(max_rank, rank(k));
        band.forward(comp(lo - 1), max_rank);
        for (size_t k = lo; k <= hi; ++k)
          if (!band.marked(comp(k))) {
            left_miss = comp(k);
            return true;
          }
        return false;
      };
      while (lo > 0 && left_fails()) {
        --lo;
        moved = true;
      }
      // Some piece of the region does not reach o[hi + 1].
      auto right_fails = [&] {
        if (right_miss && !band.leads(comp(hi + 1), *right_miss, false)) return true;
        size_t min_rank = rank(lo);
        for (size_t k = lo; k <= hi; ++k) min_rank = std::min(min_rank, rank(k));
        band.backward(comp(hi + 1), min_rank);
        for (size_t k = lo; k <= hi; ++k)
          if (!band.marked(comp(k))) {
            right_miss = comp(k);
            return true;
          }
        return false;
      };
      while (hi + 1 < n && right_fails()) {
        ++hi;
        moved = true;
      }
      if (!regions.empty() && regions.back().hi >= lo) {
        lo = std::min(lo, regions.back().lo);
        regions.pop_back();
        continue;
      }
      if (moved) continue;
      regions.push_back({lo, hi});
      break;
    }
    q = hi;
  }
  return regions;
}

// The sides of a region: each piece goes at the end of the first side (in
// the order the sides were opened) whose last piece reaches it, or opens a
// new side.
std::vector<std::vector<size_t>> region_sides(const PieceGraph& pg, const std::vector<size_t>& o, Region r,
                                              Band& band) {
  std::vector<std::vector<size_t>> sides;
  size_t min_rank = pg.rank[pg.component[o[r.lo]]];
  for (size_t k = r.lo; k <= r.hi; ++k) min_rank = std::min(min_rank, pg.rank[pg.component[o[k]]]);
  // Per component, the sides whose last piece lies in it.
  std::unordered_map<size_t, std::set<size_t>> ending;
  for (size_t k = r.lo; k <= r.hi; ++k) {
    const size_t p = o[k];
    const size_t cp = pg.component[p];
    auto earliest_in = [&](std::span<const size_t> comps) {
      std::optional<size_t> first;
      for (size_t c : comps) {
        auto it = ending.find(c);
        if (it != ending.end() && !it->second.empty() && (!first || *it->second.begin() < *first))
          first = *it->second.begin();
      }
      return first;
    };
    // A side ending just before the piece usually settles it; only the
    // sides opened before that one are then asked one by one.
    std::optional<size_t> first = earliest_in(band.preds(cp));
    if (first) {
      for (size_t i = 0; i < *first; ++i) {
        if (band.leads(pg.component[sides[i].back()], cp, true)) {
          first = i;
          break;
        }
      }
    } else {
      band.backward(cp, min_rank);
      first = earliest_in(band.found());
    }
    if (!first) {
      first = sides.size();
      sides.emplace_back();
    } else {
      auto& old = ending[pg.component[sides[*first].back()]];
      old.erase(*first);
    }
    sides[*first].push_back(p);
    ending[pg.component[p]].insert(*first);
  }
  return sides;
}

class Writer {
 public:
  Writer(const PieceGraph& pg, const ChangeCache& cache, const RenderOptions& opts)
      : pg_(pg), cache_(cache), opts_(opts) {}

  CoreResult<void> piece(size_t p) {
    BytesView b = TROV_TRY(piece_view(cache_, pg_.pieces[p]));
    out_.segments.push_back(Segment::of_piece(p));
    if (!b.empty()) at_line_start_ = b.back() == '\n';
    return {};
  }

  void marker(std::string text) {
    if (!at_line_start_) text.insert(text.begin(), '\n');
    out_.segments.push_back(Segment::of_text(std::move(text)));
    at_line_start_ = true;
  }

  std::string names(const std::vector<Hash>& ids) const {
    std::unordered_set<std::string> taken;
    std::string out;
    for (const Hash& id : ids) {
      std::string name = opts_.name_of ? opts_.name_of(id) : hash::short_hex(id);
      if (taken.contains(name)) continue;
      if (!taken.empty()) out += ", ";
      out += name;
      taken.insert(std::move(name));
    }
    return out;
  }

  Rendering& result() { return out_; }

 private:
  const PieceGraph& pg_;
  const ChangeCache& cache_;
  const RenderOptions& opts_;
  Rendering out_;
  bool at_line_start_ = true;
};

}  // namespace

bool reaches_fast(const PieceGraph& pg, size_t a, size_t b) {
  const std::vector<size_t>& succ = pg.successors[pg.component[a]];
  if (std::binary_search(succ.begin(), succ.end(), pg.component[b])) return true;
  return pg.reaches(a, b);
}

CoreResult<BytesView> piece_view(const ChangeCache& cache, const Piece& piece) {
  if (piece.change.is_zero()) return BytesView{};
  ChangePtr c = TROV_TRY(cache.get(piece.change));
  if (piece.end < piece.start || piece.end > c->content.size())
    return std::unexpected(
        CoreError::corrupt(fmt::format("graph change {} is shorter than {}", hash::short_hex(piece.change), piece.end)));
  // The cache holds the change for its whole life, so the view stays valid.
  return BytesView(c->content).substr(piece.start, piece.end - piece.start);
}

CoreResult<Rendering> render(const PieceGraph& pg, const ChangeCache& cache, const RenderOptions& options) {
  const std::vector<size_t> o = pg.order();
  Band band(pg);
  const std::vector<Region> regions = order_regions(pg, o, band);
  Writer w(pg, cache, options);
  size_t next_region = 0;
  size_t a = 0;
  while (a < o.size()) {
    if (next_region < regions.size() && regions[next_region].lo == a) {
      const Region r = regions[next_region++];
      const std::vector<std::vector<size_t>> sides = region_sides(pg, o, r, band);
      GraphConflict gc;
      for (const auto& side : sides) {
        std::vector<Hash> changes;
        std::unordered_set<Hash, HashHasher> met;
        for (size_t p : side)
          if (met.insert(pg.pieces[p].change).second) changes.push_back(pg.pieces[p].change);
        gc.sides.push_back(std::move(changes));
      }
      if (options.markers) {
        w.marker(fmt::format("<<<<<<< {}\n", w.names(gc.sides[0])));
        for (size_t p : sides[0]) TROV_TRY(w.piece(p));
        for (size_t i = 1; i < sides.size(); ++i) {
          w.marker(sides.size() == 2 ? std::string("=======\n") : fmt::format("======= {}\n", w.names(gc.sides[i])));
          for (size_t p : sides[i]) TROV_TRY(w.piece(p));
        }
        w.marker(sides.size() == 2 ? fmt::format(">>>>>>> {}\n", w.names(gc.sides[1])) : std::string(">>>>>>>\n"));
      } else {
        const size_t shown = options.all_sides ? sides.size() : 1;
        for (size_t i = 0; i < shown; ++i)
          for (size_t p : sides[i]) TROV_TRY(w.piece(p));
      }
      w.result().conflicts.push_back(std::move(gc));
      a = r.hi + 1;
      continue;
    }
    const size_t p = o[a];
    if (!pg.conflicts[p]) {
      TROV_TRY(w.piece(p));
      ++a;
      continue;
    }
    const DeleteConflict& dc = *pg.conflicts[p];
    const size_t stop = next_region < regions.size() ? regions[next_region].lo : o.size();
    size_t end = a + 1;
    while (end < stop && pg.conflicts[o[end]] && pg.conflicts[o[end]]->deleted_by == dc.deleted_by) ++end;
    if (options.markers) {
      w.marker(fmt::format("<<<<<<< deleted by {}\n", w.names(dc.deleted_by)));
      w.marker("=======\n");
    }
    for (size_t k = a; k < end; ++k) TROV_TRY(w.piece(o[k]));
    if (options.markers) w.marker(fmt::format(">>>>>>> kept by {}\n", w.names(dc.kept_by)));
    w.result().conflicts.push_back(GraphConflict{{dc.deleted_by, dc.kept_by}, true});
    a = end;
  }
  return std::move(w.result());
}

CoreResult<Bytes> join_segments(const PieceGraph& pg, const ChangeCache& cache, const Rendering& r) {
  Bytes out;
  for (const Segment& s : r.segments) {
    if (!s.is_piece) {
      out.append(s.text);
      continue;
    }
    BytesView b = TROV_TRY(piece_view(cache, pg.pieces[s.piece]));
    out.append(b);
  }
  return out;
}

CoreResult<AnnotatedText> annotated_text(const Graph& g, const ChangeCache& cache, const RenderOptions& options) {
  PieceGraph pg = TROV_TRY(piece_graph(g));
  Rendering r = TROV_TRY(render(pg, cache, options));
  AnnotatedText out;
  for (const Segment& s : r.segments) {
    if (!s.is_piece) {
      out.text.append(s.text);
      continue;
    }
    const Piece& p = pg.pieces[s.piece];
    BytesView b = TROV_TRY(piece_view(cache, p));
    const uint64_t at = out.text.size();
    out.text.append(b);
    if (!out.spans.empty()) {
      Span& prev = out.spans.back();
      if (prev.change == p.change && prev.end == p.start && prev.at + (prev.end - prev.start) == at) {
        prev.end = p.end;
        continue;
      }
    }
    out.spans.push_back({p.change, at, p.start, p.end});
  }
  out.conflicts = std::move(r.conflicts);
  return out;
}

}  // namespace trov::graph
