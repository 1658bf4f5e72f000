/*
 * Lays the pieces of a graph out along its text and measures which part of that text some changes
 * touch. line_layout sorts the pieces topologically, checks that they form a single chain and adds
 * up the lengths of the live ones into offsets. edit_span then looks up each position that an
 * operation names through a Locator and widens one span to hold all the places found. A single
 * position that can't be found makes the whole answer none.
 */
#include "core/graph_layout.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <tuple>

namespace trov::graph {

CoreResult<LineLayout> line_layout(const Graph& g) {
  PieceGraph pg = TROV_TRY(piece_graph(g));
  LineLayout out;
  const size_t n = pg.pieces.size();
  // Pieces of one component share a rank, so their order among themselves is not settled. The
  // result then stays not linear, with empty vectors.
  if (std::any_of(pg.component_size.begin(), pg.component_size.end(), [](size_t s) { return s != 1; })) return out;
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  // Rank decides the order; change and start only break ties, so that the sort gives the same
  // result each time.
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    return std::tie(pg.rank[pg.component[x]], pg.pieces[x].change, pg.pieces[x].start) <
           std::tie(pg.rank[pg.component[y]], pg.pieces[y].change, pg.pieces[y].start);
  });
  if (order.front() != 0) return out;
  // A direct edge between all neighbours leaves just one possible order. Two insertions side by
  // side after the root sort as root, A, B, but without an edge from A to B the graph is not
  // linear.
  for (size_t i = 0; i + 1 < n; ++i) {
    const auto& succ = pg.next[order[i]];
    if (std::find(succ.begin(), succ.end(), order[i + 1]) == succ.end()) return out;
  }
  out.linear = true;
  out.offset.assign(n, 0);
  uint64_t k = 0;
  // Offsets are stored by piece index, not by place in the chain. With a live piece of 3 bytes, a
  // dead one of 4 and a live one of 2 after the root, they are 0, 3 and 3: the root and dead
  // pieces take no room.
  for (size_t p : order) {
    out.offset[p] = k;
    if (p != 0 && pg.alive[p]) k += pg.pieces[p].end - pg.pieces[p].start;
  }
  out.pieces = std::move(pg.pieces);
  out.alive = std::move(pg.alive);
  return out;
}

namespace {

// The pieces, sorted by (change, start), with the one that holds a position.
struct Locator {
  const LineLayout& l;

  // The last piece whose (change, start) is below (or, with `at`, not above)
  // the position.
  std::optional<size_t> before(const Pos& p, bool at) const {
    // The binary search relies on the pieces being sorted by (change, start). For pieces of one
    // change starting at 0 and 5, offset 5 finds the second with `at` and the first without.
    auto it = std::partition_point(l.pieces.begin(), l.pieces.end(), [&](const Piece& x) {
      return at ? std::tie(x.change, x.start) <= std::tie(p.change, p.offset)
                : std::tie(x.change, x.start) < std::tie(p.change, p.offset);
    });
    if (it == l.pieces.begin()) return std::nullopt;
    size_t i = size_t(it - l.pieces.begin()) - 1;
    // The piece found may belong to a smaller change id, which says nothing about this position.
    if (l.pieces[i].change != p.change) return std::nullopt;
    return i;
  }
  // The place right after the byte before `p`.
  std::optional<uint64_t> after_byte(const Pos& p) const {
    if (p.is_root()) return 0;
    auto i = before(p, false);
    // An offset equal to the piece's end is fine here, because the byte before it is still in the
    // piece.
    if (!i || p.offset > l.pieces[*i].end) return std::nullopt;
    if (!l.alive[*i]) return 2 * l.offset[*i];
    // For a piece of bytes [4, 9) at text offset 10, offset 6 gives 2 * (10 + 2) = 24, the place
    // before text byte 12.
    return 2 * (l.offset[*i] + (p.offset - l.pieces[*i].start));
  }
  // The place right before the byte at `p`.
  std::optional<uint64_t> before_byte(const Pos& p) const {
    auto i = before(p, true);
    // Unlike in after_byte, the end itself is refused: the byte at `p` has to lie in the piece.
    if (!i || p.offset >= l.pieces[*i].end) return std::nullopt;
    if (!l.alive[*i]) return 2 * l.offset[*i];
    return 2 * (l.offset[*i] + (p.offset - l.pieces[*i].start));
  }
  // Every position of bytes [start, end) of the change, as (least, greatest);
  // none when some of those bytes are not in the layout.
  std::optional<EditSpan> bytes(const Hash& change, uint64_t start, uint64_t end) const {
    if (start >= end) return std::nullopt;
    auto first = before(Pos{change, start}, true);
    if (!first) return std::nullopt;
    std::optional<EditSpan> s;
    uint64_t covered = start;
    for (size_t i = *first; i < l.pieces.size() && l.pieces[i].change == change && l.pieces[i].start < end; ++i) {
      const Piece& pc = l.pieces[i];
      if (pc.start > covered || pc.end <= covered) return std::nullopt;  // a gap: bytes not in the graph
      uint64_t lo = std::max(start, pc.start), hi = std::min(end, pc.end);
      // Live bytes have odd coordinates, and a dead piece shrinks to its one even place. Bytes [3,
      // 6) of a piece that starts at 0 and sits at text offset 20 run from 47 to 51, which are
      // text bytes 23 to 25.
      uint64_t a = l.alive[i] ? 2 * (l.offset[i] + (lo - pc.start)) + 1 : 2 * l.offset[i];
      uint64_t b = l.alive[i] ? 2 * (l.offset[i] + (hi - 1 - pc.start)) + 1 : 2 * l.offset[i];
      s = s ? EditSpan{std::min(s->start, a), std::max(s->end, b)} : EditSpan{a, b};
      covered = hi;
    }
    // The pieces ran out before the range did, so its last bytes are not in the layout.
    if (covered < end) return std::nullopt;
    return s;
  }
};

}  // namespace

std::optional<EditSpan> edit_span(const LineLayout& layout, const std::vector<std::pair<Hash, ChangePtr>>& changes) {
  if (!layout.linear) return std::nullopt;
  // All ids are gathered before any operation is looked at, so a position inside a change later in
  // the list is passed over too.
  std::set<Hash> own;
  for (const auto& [id, _] : changes) own.insert(id);
  const Locator at{layout};
  std::optional<EditSpan> span;
  bool unknown = false;
  auto touch = [&](std::optional<uint64_t> a, std::optional<uint64_t> b) {
    if (!a || !b) {
      unknown = true;
      return;
    }
    span = span ? EditSpan{std::min(span->start, *a), std::max(span->end, *b)} : EditSpan{*a, *b};
  };
  auto place = [&](std::optional<uint64_t> p) { touch(p, p); };
  // An edge leaves from the end of earlier text and arrives at the start of later text, hence the
  // two different lookups.
  auto from_end = [&](const Pos& p) {
    if (!own.contains(p.change)) place(at.after_byte(p));
  };
  auto to_start = [&](const Pos& p) {
    if (!own.contains(p.change)) place(at.before_byte(p));
  };
  for (const auto& [id, change] : changes) {
    for (const Op& op : change->ops) {
      if (const auto* ins = std::get_if<Insert>(&op)) {
        for (const Pos& p : ins->up) from_end(p);
        for (const Pos& p : ins->down) to_start(p);
      } else if (const auto* del = std::get_if<Delete>(&op)) {
        // An empty range touches nothing and is skipped; bytes() would give none for it and spoil
        // the whole result.
        if (!own.contains(del->change) && del->start < del->end) {
          auto s = at.bytes(del->change, del->start, del->end);
          if (s) touch(s->start, s->end);
          else unknown = true;
        }
        for (const Edge& e : del->edges) {
          from_end(e.from);
          to_start(e.to);
        }
      } else if (const auto* con = std::get_if<Connect>(&op)) {
        from_end(con->from);
        to_start(con->to);
      }
      // A span without the unknown place could be too small, so no partial span is returned.
      if (unknown) return std::nullopt;
    }
  }
  return span;
}

}  // namespace trov::graph
