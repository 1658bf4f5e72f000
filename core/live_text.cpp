#include "core/live_text.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace trov::graph {
namespace {

struct Region {
  size_t lo, hi;
};

// The regions of order conflict over the piece order `o`.
std::vector<Region> order_regions(const PieceGraph& pg, const std::vector<size_t>& o) {
  std::vector<Region> regions;
  const size_t n = o.size();
  size_t q = 0;
  while (q + 1 < n) {
    if (reaches_fast(pg, o[q], o[q + 1])) {
      ++q;
      continue;
    }
    size_t lo = q, hi = q + 1;
    while (true) {
      bool moved = false;
      auto left_fails = [&] {
        for (size_t k = lo; k <= hi; ++k)
          if (!reaches_fast(pg, o[lo - 1], o[k])) return true;
        return false;
      };
      while (lo > 0 && left_fails()) {
        --lo;
        moved = true;
      }
      auto right_fails = [&] {
        for (size_t k = lo; k <= hi; ++k)
          if (!reaches_fast(pg, o[k], o[hi + 1])) return true;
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
    std::vector<std::string> taken;
    std::string out;
    for (const Hash& id : ids) {
      std::string name = opts_.name_of ? opts_.name_of(id) : hash::short_hex(id);
      if (std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
      if (!taken.empty()) out += ", ";
      out += name;
      taken.push_back(std::move(name));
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
  const std::vector<Region> regions = order_regions(pg, o);
  Writer w(pg, cache, options);
  size_t next_region = 0;
  size_t a = 0;
  while (a < o.size()) {
    if (next_region < regions.size() && regions[next_region].lo == a) {
      const Region r = regions[next_region++];
      std::vector<std::vector<size_t>> sides;
      for (size_t k = r.lo; k <= r.hi; ++k) {
        auto it = std::find_if(sides.begin(), sides.end(),
                               [&](const std::vector<size_t>& s) { return reaches_fast(pg, s.back(), o[k]); });
        if (it == sides.end()) {
          sides.push_back({o[k]});
        } else {
          it->push_back(o[k]);
        }
      }
      GraphConflict gc;
      for (const auto& side : sides) {
        std::vector<Hash> changes;
        for (size_t p : side)
          if (std::find(changes.begin(), changes.end(), pg.pieces[p].change) == changes.end())
            changes.push_back(pg.pieces[p].change);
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
