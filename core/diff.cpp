#include "core/diff.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace trov::diff {
namespace {

using Seq = std::span<const uint32_t>;

struct Range {
  size_t start = 0;
  size_t end = 0;
  size_t len() const { return end - start; }
  bool empty() const { return start >= end; }
};

size_t prefix_len(Seq a, Range ra, Seq b, Range rb) {
  size_t n = std::min(ra.len(), rb.len());
  size_t i = 0;
  while (i < n && a[ra.start + i] == b[rb.start + i]) ++i;
  return i;
}

size_t suffix_len(Seq a, Range ra, Seq b, Range rb) {
  size_t n = std::min(ra.len(), rb.len());
  size_t i = 0;
  while (i < n && a[ra.end - 1 - i] == b[rb.end - 1 - i]) ++i;
  return i;
}

// The furthest-reaching x per diagonal k, k in [-d_max, d_max + 1].
class V {
 public:
  explicit V(size_t d_max) : offset_(static_cast<ptrdiff_t>(d_max)), v_(2 * d_max + 2, 0) {}
  size_t& operator[](ptrdiff_t k) { return v_[static_cast<size_t>(k + offset_)]; }

 private:
  ptrdiff_t offset_;
  std::vector<size_t> v_;
};

size_t max_d(size_t n, size_t m) { return (n + m + 1) / 2 + 1; }

// The start of the middle snake of the shortest edit script between
// a[ra] and b[rb] (both non-empty), as absolute indices.
std::pair<size_t, size_t> middle_snake(Seq a, Range ra, Seq b, Range rb, V& vf, V& vb) {
  const size_t n = ra.len();
  const size_t m = rb.len();
  const ptrdiff_t delta = static_cast<ptrdiff_t>(n) - static_cast<ptrdiff_t>(m);
  const bool odd = (delta & 1) != 0;
  vf[1] = 0;
  vb[1] = 0;
  const auto dm = static_cast<ptrdiff_t>(max_d(n, m));
  for (ptrdiff_t d = 0; d < dm; ++d) {
    // Forward paths, diagonals from d down to -d.
    for (ptrdiff_t k = d; k >= -d; k -= 2) {
      size_t x = (k == -d || (k != d && vf[k - 1] < vf[k + 1])) ? vf[k + 1] : vf[k - 1] + 1;
      const size_t y = static_cast<size_t>(static_cast<ptrdiff_t>(x) - k);
      const size_t x0 = x, y0 = y;
      if (x < n && y < m) x += prefix_len(a, {ra.start + x, ra.end}, b, {rb.start + y, rb.end});
      vf[k] = x;
      if (odd && std::abs(k - delta) <= d - 1 && vf[k] + vb[-(k - delta)] >= n)
        return {x0 + ra.start, y0 + rb.start};
    }
    // Backward paths, x counted from the end.
    for (ptrdiff_t k = d; k >= -d; k -= 2) {
      size_t x = (k == -d || (k != d && vb[k - 1] < vb[k + 1])) ? vb[k + 1] : vb[k - 1] + 1;
      size_t y = static_cast<size_t>(static_cast<ptrdiff_t>(x) - k);
      if (x < n && y < m) {
        size_t adv = suffix_len(a, {ra.start, ra.start + n - x}, b, {rb.start, rb.start + m - y});
        x += adv;
        y += adv;
      }
      vb[k] = x;
      if (!odd && std::abs(k - delta) <= d && vb[k] + vf[-(k - delta)] >= n)
        return {n - x + ra.start, m - y + rb.start};
    }
  }
  // Not reached: with no deadline a middle snake always exists.
  return {ra.end, rb.end};
}

// Below this many pairs the search is cheap enough without the check.
constexpr size_t kQuickCheck = 4096;

// Whether the two ranges hold a common token.
bool shares_token(Seq a, Range ra, Seq b, Range rb) {
  if (ra.len() == 0 || rb.len() == 0) return false;
  // Texts with anything in common mostly share their first or last token.
  if (a[ra.start] == b[rb.start] || a[ra.end - 1] == b[rb.end - 1]) return true;
  // Ids numbered as met are dense: a bitmap of them, else a set.
  uint32_t top = 0;
  for (size_t i = ra.start; i < ra.end; ++i) top = std::max(top, a[i]);
  for (size_t i = rb.start; i < rb.end; ++i) top = std::max(top, b[i]);
  if (top / 8 <= ra.len() + rb.len()) {
    std::vector<bool> in_a(static_cast<size_t>(top) + 1);
    for (size_t i = ra.start; i < ra.end; ++i) in_a[a[i]] = true;
    for (size_t i = rb.start; i < rb.end; ++i)
      if (in_a[b[i]]) return true;
    return false;
  }
  const bool a_small = ra.len() <= rb.len();
  const Seq small = a_small ? a : b, large = a_small ? b : a;
  const Range rs = a_small ? ra : rb, rl = a_small ? rb : ra;
  std::unordered_set<uint32_t> seen(small.begin() + static_cast<ptrdiff_t>(rs.start),
                                    small.begin() + static_cast<ptrdiff_t>(rs.end));
  for (size_t i = rl.start; i < rl.end; ++i)
    if (seen.contains(large[i])) return true;
  return false;
}

// Length of the run for the op's own tag (Equal: either side).
size_t run_len(const DiffOp& op) { return op.tag == Tag::Insert ? op.new_len : op.old_len; }

void set_run_len(DiffOp& op, size_t len) {
  switch (op.tag) {
    case Tag::Equal: op.old_len = op.new_len = len; break;
    case Tag::Delete: op.old_len = len; break;
    case Tag::Insert: op.new_len = len; break;
    case Tag::Replace: break;
  }
}

// The tokens of a Delete or Insert run, as (sequence, range).
std::pair<Seq, Range> tokens_of(const DiffOp& op, Seq a, Seq b) {
  if (op.tag == Tag::Insert) return {b, {op.new_index, op.new_end()}};
  return {a, {op.old_index, op.old_end()}};
}

void shift(DiffOp& op, ptrdiff_t by) {
  op.old_index = static_cast<size_t>(static_cast<ptrdiff_t>(op.old_index) + by);
  op.new_index = static_cast<size_t>(static_cast<ptrdiff_t>(op.new_index) + by);
}

// Swaps the Delete and the Insert at i and i + 1, keeping indices exact.
void swap_pair(std::vector<DiffOp>& ops, size_t i) {
  const size_t old_start = ops[i].old_index, new_start = ops[i].new_index;
  std::swap(ops[i], ops[i + 1]);
  ops[i].old_index = old_start;
  ops[i].new_index = new_start;
  ops[i + 1].old_index = ops[i].old_end();
  ops[i + 1].new_index = ops[i].new_end();
}

size_t shift_up(std::vector<DiffOp>& ops, Seq a, Seq b, size_t p) {
  while (p > 0) {
    DiffOp& prev = ops[p - 1];
    DiffOp cur = ops[p];
    if (prev.tag == Tag::Equal) {
      auto [seq, r] = tokens_of(cur, a, b);
      const size_t s = suffix_len(a, {prev.old_index, prev.old_end()}, seq, r);
      if (s > 0) {
        set_run_len(prev, run_len(prev) - s);
        shift(ops[p], -static_cast<ptrdiff_t>(s));
        const DiffOp& moved = ops[p];
        if (p + 1 < ops.size() && ops[p + 1].tag == Tag::Equal) {
          shift(ops[p + 1], -static_cast<ptrdiff_t>(s));
          set_run_len(ops[p + 1], run_len(ops[p + 1]) + s);
        } else {
          ops.insert(ops.begin() + static_cast<ptrdiff_t>(p + 1),
                     DiffOp{Tag::Equal, moved.old_end(), s, moved.new_end(), s});
        }
        if (run_len(ops[p - 1]) == 0) {
          ops.erase(ops.begin() + static_cast<ptrdiff_t>(p - 1));
          --p;
        }
      } else if (run_len(prev) == 0) {
        ops.erase(ops.begin() + static_cast<ptrdiff_t>(p - 1));
        --p;
      } else {
        break;
      }
    } else if (prev.tag != cur.tag) {
      swap_pair(ops, p - 1);
      --p;
    } else {
      set_run_len(prev, run_len(prev) + run_len(cur));
      ops.erase(ops.begin() + static_cast<ptrdiff_t>(p));
      --p;
    }
  }
  return p;
}

size_t shift_down(std::vector<DiffOp>& ops, Seq a, Seq b, size_t p) {
  while (p + 1 < ops.size()) {
    DiffOp next = ops[p + 1];
    DiffOp cur = ops[p];
    if (next.tag == Tag::Equal) {
      auto [seq, r] = tokens_of(cur, a, b);
      const size_t s = prefix_len(a, {next.old_index, next.old_end()}, seq, r);
      if (s > 0) {
        if (p > 0 && ops[p - 1].tag == Tag::Equal) {
          set_run_len(ops[p - 1], run_len(ops[p - 1]) + s);
        } else {
          ops.insert(ops.begin() + static_cast<ptrdiff_t>(p), DiffOp{Tag::Equal, cur.old_index, s, cur.new_index, s});
          ++p;
        }
        shift(ops[p], static_cast<ptrdiff_t>(s));
        shift(ops[p + 1], static_cast<ptrdiff_t>(s));
        set_run_len(ops[p + 1], run_len(ops[p + 1]) - s);
        if (run_len(ops[p + 1]) == 0) ops.erase(ops.begin() + static_cast<ptrdiff_t>(p + 1));
      } else if (run_len(next) == 0) {
        ops.erase(ops.begin() + static_cast<ptrdiff_t>(p + 1));
      } else {
        break;
      }
    } else if (next.tag != cur.tag) {
      swap_pair(ops, p);
      ++p;
    } else {
      set_run_len(ops[p], run_len(cur) + run_len(next));
      ops.erase(ops.begin() + static_cast<ptrdiff_t>(p + 1));
    }
  }
  return p;
}

// Scripts up to this many edits are found by the search that keeps its
// trace (memory grows with the square of the edits); longer ones by the
// linear-space search.
constexpr size_t kTraceLimit = 2048;

// The shortest script that inserts as early and deletes as late as any
// shortest script can, or none past kTraceLimit edits. Among equally short
// scripts this one is fixed by the neighbourhood of each edit: where every
// shortest script passes one point, the choice on either side of it does
// not depend on the other side. The forward search keeps, per number of
// edits d and diagonal k = x - y, the furthest x it reached; along a
// diagonal the distance from the start never falls, so (x, y) is d edits
// from the start at most exactly when that x is at least x. The script is
// then read backwards from the end, taking a deletion where one stays on a
// shortest path, else an equal token, else an insertion.
std::optional<std::vector<DiffOp>> lowest_script(Seq a, Seq b) {
  const int64_t n = static_cast<int64_t>(a.size()), m = static_cast<int64_t>(b.size());
  std::vector<int32_t> trace;  // for d: d + 1 entries, diagonals -d, -d + 2, ..., d; -1 for none
  auto at = [&](int64_t d, int64_t k) -> int64_t {
    if (d < 0 || k < -d || k > d) return -1;
    return trace[static_cast<size_t>(d * (d + 1) / 2 + (k + d) / 2)];
  };
  int64_t found = -1;
  for (int64_t d = 0; found < 0; ++d) {
    if (static_cast<size_t>(d) > kTraceLimit) return std::nullopt;
    for (int64_t k = -d; k <= d; k += 2) {
      int64_t x = -1;
      if (d == 0) {
        x = 0;
      } else if (k >= -m && k <= n) {
        const int64_t down = at(d - 1, k + 1);       // an insertion: x stays
        const int64_t right = at(d - 1, k - 1);      // a deletion: x grows
        if (down >= 0 && down - k <= m) x = down;
        if (right >= 0 && right + 1 <= n) x = std::max(x, right + 1);
      }
      if (x >= 0) {
        while (x < n && x - k < m && a[static_cast<size_t>(x)] == b[static_cast<size_t>(x - k)]) ++x;
        if (x >= n && x - k >= m) found = d;
      }
      trace.push_back(static_cast<int32_t>(x));
    }
  }
  std::vector<DiffOp> rev;
  auto emit = [&](Tag tag, int64_t x, int64_t y) {
    const size_t ox = static_cast<size_t>(x), oy = static_cast<size_t>(y);
    if (!rev.empty() && rev.back().tag == tag) {
      DiffOp& r = rev.back();
      r.old_index = ox;
      r.new_index = oy;
      if (tag != Tag::Insert) ++r.old_len;
      if (tag != Tag::Delete) ++r.new_len;
      return;
    }
    rev.push_back({tag, ox, tag == Tag::Insert ? 0u : 1u, oy, tag == Tag::Delete ? 0u : 1u});
  };
  int64_t x = n, y = m, d = found;
  while (x > 0 || y > 0) {
    const int64_t k = x - y;
    if (x > 0 && d > 0 && at(d - 1, k - 1) >= x - 1) {
      emit(Tag::Delete, x - 1, y);
      --x;
      --d;
    } else if (x > 0 && y > 0 && a[static_cast<size_t>(x - 1)] == b[static_cast<size_t>(y - 1)]) {
      emit(Tag::Equal, x - 1, y - 1);
      --x;
      --y;
    } else {
      emit(Tag::Insert, x, y - 1);
      --y;
      --d;
    }
  }
  std::reverse(rev.begin(), rev.end());
  return rev;
}

}  // namespace

std::vector<DiffOp> myers(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  std::vector<DiffOp> ops;
  const size_t dm = max_d(a.size(), b.size());
  V vf(dm), vb(dm);

  // Work list in place of recursion: a range to solve, or an equal run to
  // emit once everything pushed after it has been emitted.
  struct Work {
    bool is_range;
    Range ra, rb;
    size_t eq_old, eq_new, eq_len;
  };
  std::vector<Work> stack;
  stack.push_back({true, {0, a.size()}, {0, b.size()}, 0, 0, 0});
  while (!stack.empty()) {
    Work w = stack.back();
    stack.pop_back();
    if (!w.is_range) {
      ops.push_back({Tag::Equal, w.eq_old, w.eq_len, w.eq_new, w.eq_len});
      continue;
    }
    Range ra = w.ra, rb = w.rb;
    const size_t pre = prefix_len(a, ra, b, rb);
    if (pre > 0) ops.push_back({Tag::Equal, ra.start, pre, rb.start, pre});
    ra.start += pre;
    rb.start += pre;
    const size_t suf = suffix_len(a, ra, b, rb);
    ra.end -= suf;
    rb.end -= suf;
    if (suf > 0) stack.push_back({false, {}, {}, ra.end, rb.end, suf});
    if (ra.empty() && rb.empty()) {
      // nothing between prefix and suffix
    } else if (rb.empty()) {
      ops.push_back({Tag::Delete, ra.start, ra.len(), rb.start, 0});
    } else if (ra.empty()) {
      ops.push_back({Tag::Insert, ra.start, 0, rb.start, rb.len()});
    } else {
      auto [x, y] = middle_snake(a, ra, b, rb, vf, vb);
      if (x == ra.end && y == rb.end) {
        ops.push_back({Tag::Delete, ra.start, ra.len(), rb.start, 0});
        ops.push_back({Tag::Insert, ra.end, 0, rb.start, rb.len()});
      } else {
        stack.push_back({true, {x, ra.end}, {y, rb.end}, 0, 0, 0});
        stack.push_back({true, {ra.start, x}, {rb.start, y}, 0, 0, 0});
      }
    }
  }
  return ops;
}

void compact(std::vector<DiffOp>& ops, std::span<const uint32_t> a, std::span<const uint32_t> b) {
  for (Tag tag : {Tag::Delete, Tag::Insert}) {
    size_t p = 0;
    while (p < ops.size()) {
      if (ops[p].tag == tag) {
        p = shift_up(ops, a, b, p);
        p = shift_down(ops, a, b, p);
      }
      ++p;
    }
  }
}

std::vector<DiffOp> group_replacements(const std::vector<DiffOp>& ops) {
  std::vector<DiffOp> out;
  std::optional<DiffOp> eq, del, ins;
  auto flush_eq = [&] {
    if (eq) out.push_back(*eq);
    eq.reset();
  };
  auto flush_del_ins = [&] {
    if (del && ins) {
      out.push_back({Tag::Replace, del->old_index, del->old_len, ins->new_index, ins->new_len});
    } else if (del) {
      out.push_back(*del);
    } else if (ins) {
      out.push_back(*ins);
    }
    del.reset();
    ins.reset();
  };
  for (const DiffOp& op : ops) {
    switch (op.tag) {
      case Tag::Equal:
        if (op.old_len == 0) break;
        flush_del_ins();
        if (eq) {
          eq->old_len += op.old_len;
          eq->new_len += op.new_len;
        } else {
          eq = op;
        }
        break;
      case Tag::Delete:
        if (op.old_len == 0) break;
        flush_eq();
        if (del) del->old_len += op.old_len; else del = op;
        break;
      case Tag::Insert:
        if (op.new_len == 0) break;
        flush_eq();
        if (ins) ins->new_len += op.new_len; else ins = op;
        break;
      case Tag::Replace:
        flush_eq();
        flush_del_ins();
        out.push_back(op);
        break;
    }
  }
  flush_eq();
  flush_del_ins();
  return out;
}

std::vector<DiffOp> diff_ids(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  // Two sequences with nothing in common (a file replaced whole) have one
  // script, all replaced, which the search would reach only after a walk
  // quadratic in their lengths.
  if (!a.empty() && !b.empty() && a.size() * b.size() > kQuickCheck &&
      !shares_token(a, {0, a.size()}, b, {0, b.size()}))
    return {DiffOp{Tag::Replace, 0, a.size(), 0, b.size()}};
  std::optional<std::vector<DiffOp>> lowest = lowest_script(a, b);
  std::vector<DiffOp> ops = lowest ? std::move(*lowest) : myers(a, b);
  compact(ops, a, b);
  return group_replacements(ops);
}

size_t equal_count(const std::vector<DiffOp>& ops) {
  size_t n = 0;
  for (const DiffOp& op : ops)
    if (op.tag == Tag::Equal) n += op.old_len;
  return n;
}

namespace {

// A quick hash of one line, eight bytes at a time, from a start drawn once
// per process: text made to collide under a hash known ahead (every line
// looked up among all the others) cannot be written for one not known.
uint64_t line_hash(BytesView line) {
  constexpr uint64_t K = 0x9e3779b97f4a7c15ULL;
  static const uint64_t start = []() -> uint64_t {
    try {
      std::random_device r;
      return (uint64_t{r()} << 32) ^ r();
    } catch (...) {
      // No source of randomness: the clock's ticks instead.
      return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * K;
    }
  }();
  uint64_t h = (line.size() * K) ^ start;
  const char* p = line.data();
  size_t n = line.size();
  auto mix = [&](uint64_t w) {
    h ^= w;
    h *= K;
    h ^= h >> 29;
  };
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    mix(w);
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    mix(w);
  }
  h ^= h >> 32;
  h *= K;
  return h ^ (h >> 29);
}

}  // namespace

LineIds line_ids(std::span<const BytesView> a, std::span<const BytesView> b, LineHash hash) {
  if (!hash) hash = line_hash;
  // What `b` shares with `a` at its start and its end takes the ids there
  // without a look-up: most texts differ from their old one in a few places.
  size_t head = 0, tail = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  const std::span<const BytesView> middle = b.subspan(head, b.size() - head - tail);
  // Open addressing over the lines' hashes: a slot holds part of a hash and
  // the id of the first line met with it; a line is compared only with
  // lines of that part.
  struct Slot {
    uint32_t hash;
    uint32_t id;
  };
  constexpr uint32_t EMPTY = UINT32_MAX;
  const size_t n = a.size() + middle.size();
  size_t cap = 16;
  while (cap < n * 2) cap <<= 1;
  std::vector<Slot> table(cap, Slot{0, EMPTY});
  std::vector<BytesView> first;  // each id's line
  first.reserve(n);
  auto intern = [&](std::span<const BytesView> in, std::vector<uint32_t>& out) {
    for (const BytesView& line : in) {
      const uint64_t h = hash(line);
      const uint32_t part = static_cast<uint32_t>(h >> 32);
      for (size_t i = h & (cap - 1);; i = (i + 1) & (cap - 1)) {
        Slot& s = table[i];
        if (s.id == EMPTY) {
          s = Slot{part, static_cast<uint32_t>(first.size())};
          first.push_back(line);
          out.push_back(s.id);
          break;
        }
        if (s.hash == part && first[s.id] == line) {
          out.push_back(s.id);
          break;
        }
      }
    }
  };
  LineIds ids;
  ids.a.reserve(a.size());
  intern(a, ids.a);
  ids.b.reserve(b.size());
  ids.b.insert(ids.b.end(), ids.a.begin(), ids.a.begin() + static_cast<ptrdiff_t>(head));
  intern(middle, ids.b);
  ids.b.insert(ids.b.end(), ids.a.end() - static_cast<ptrdiff_t>(tail), ids.a.end());
  return ids;
}

std::vector<DiffOp> diff_lines(std::span<const BytesView> a, std::span<const BytesView> b) {
  const LineIds ids = line_ids(a, b);
  return diff_ids(ids.a, ids.b);
}

std::vector<BytesView> split_lines(BytesView text) {
  std::vector<BytesView> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == BytesView::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

std::vector<std::vector<DiffOp>> group_hunks(std::vector<DiffOp> ops, size_t context) {
  std::vector<std::vector<DiffOp>> out;
  if (ops.empty()) return out;
  if (ops.front().tag == Tag::Equal) {
    DiffOp& f = ops.front();
    size_t cut = f.old_len > context ? f.old_len - context : 0;
    f.old_index += cut;
    f.new_index += cut;
    f.old_len -= cut;
    f.new_len -= cut;
  }
  if (ops.back().tag == Tag::Equal) {
    DiffOp& l = ops.back();
    size_t cut = l.old_len > context ? l.old_len - context : 0;
    l.old_len -= cut;
    l.new_len -= cut;
  }
  std::vector<DiffOp> pending;
  for (const DiffOp& op : ops) {
    if (op.tag == Tag::Equal && op.old_len > 2 * context) {
      pending.push_back({Tag::Equal, op.old_index, context, op.new_index, context});
      out.push_back(std::move(pending));
      size_t off = op.old_len - context;
      pending = {DiffOp{Tag::Equal, op.old_index + off, context, op.new_index + off, context}};
      continue;
    }
    pending.push_back(op);
  }
  if (!(pending.empty() || (pending.size() == 1 && pending[0].tag == Tag::Equal))) out.push_back(std::move(pending));
  // A group without any change is no hunk.
  std::erase_if(out, [](const std::vector<DiffOp>& g) {
    return std::all_of(g.begin(), g.end(), [](const DiffOp& op) { return op.tag == Tag::Equal; });
  });
  return out;
}

namespace {

void write_range(std::string& out, size_t start, size_t end) {
  size_t len = end - start;
  size_t first = start + 1;
  if (len == 1) {
    fmt::format_to(std::back_inserter(out), "{}", first);
  } else {
    if (len == 0) first -= 1;
    fmt::format_to(std::back_inserter(out), "{},{}", first, len);
  }
}

void write_line(std::string& out, char tag, BytesView line) {
  out.push_back(tag);
  out.append(line);
  if (line.empty() || line.back() != '\n') out.append("\n\\ No newline at end of file\n");
}

}  // namespace

std::string unified_diff(BytesView old_text, BytesView new_text, std::string_view old_header,
                         std::string_view new_header) {
  std::vector<BytesView> a = split_lines(old_text);
  std::vector<BytesView> b = split_lines(new_text);
  std::string out;
  fmt::format_to(std::back_inserter(out), "--- {}\n+++ {}\n", old_header, new_header);
  for (const std::vector<DiffOp>& hunk : group_hunks(diff_lines(a, b), 3)) {
    out.append("@@ -");
    write_range(out, hunk.front().old_index, hunk.back().old_end());
    out.append(" +");
    write_range(out, hunk.front().new_index, hunk.back().new_end());
    out.append(" @@\n");
    for (const DiffOp& op : hunk) {
      if (op.tag == Tag::Equal) {
        for (size_t i = 0; i < op.old_len; ++i) write_line(out, ' ', a[op.old_index + i]);
        continue;
      }
      for (size_t i = 0; i < op.old_len; ++i) write_line(out, '-', a[op.old_index + i]);
      for (size_t i = 0; i < op.new_len; ++i) write_line(out, '+', b[op.new_index + i]);
    }
  }
  return out;
}

}  // namespace trov::diff
