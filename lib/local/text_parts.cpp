#include "lib/local/text_parts.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <set>

#include "core/compress.h"
#include "core/expected.h"
#include "core/object.h"
#include "core/sqlite.h"
#include "lib/local/store.h"
#include "platform/discard.h"
#include "platform/parallel.h"

namespace trov::local {

namespace {

constexpr std::string_view MAGIC = "TROVJOIN1\n";
constexpr size_t MIN_PART = 16 * 1024;
constexpr size_t MAX_PART = 256 * 1024;
// 16 of the high bits: a cut about every 64 KiB past the smallest part.
constexpr uint64_t CUT_MASK = 0xffffull << 48;

// A fixed table of 256 pseudo-random words (splitmix64): the cuts, and so
// the parts' ids, stay the same from one run and one version to the next.
const std::array<uint64_t, 256>& gear() {
  static const std::array<uint64_t, 256> table = [] {
    std::array<uint64_t, 256> t{};
    uint64_t x = 0x7472'6f76'6a6f'696eull;
    for (auto& v : t) {
      uint64_t z = (x += 0x9e37'79b9'7f4a'7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11ebull;
      v = z ^ (z >> 31);
    }
    return t;
  }();
  return table;
}

template <class T>
client::Result<T> core(CoreResult<T> r) {
  if (!r) return std::unexpected(client::Error(std::move(r).error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

void append_le(Bytes& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t read_le(BytesView b, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{static_cast<uint8_t>(b[i])} << (8 * i);
  return v;
}

// The part ids and total size a joining blob holds; none when it does not read.
std::optional<std::pair<std::vector<Hash>, uint64_t>> read_join(BytesView bytes) {
  BytesView rest = bytes.substr(MAGIC.size());
  if (rest.size() < 12) return std::nullopt;
  const uint64_t n = read_le(rest, 4);
  if (rest.size() != 4 + n * 32 + 8) return std::nullopt;
  std::vector<Hash> ids(n);
  for (size_t i = 0; i < n; ++i) std::memcpy(ids[i].bytes.data(), rest.data() + 4 + i * 32, 32);
  return std::pair{std::move(ids), read_le(rest.substr(4 + n * 32), 8)};
}

// The hash at byte i depends on the 64 bytes up to i only (each step
// shifts the older bytes one bit further out): where it meets the mark is a
// property of the text alone, found for a long text a span at a time on all
// cores. The cuts then take, from each start, the first mark past the
// smallest part, as a walk from that start would.
constexpr size_t WINDOW = 64;
constexpr size_t MARK_SPAN = size_t{1} << 17;

// A text given as pieces one after another, read a span at a time.
class Rope {
 public:
  explicit Rope(std::span<const std::string_view> pieces) : pieces_(pieces) {
    starts_.reserve(pieces.size() + 1);
    for (std::string_view p : pieces) {
      starts_.push_back(size_);
      size_ += p.size();
    }
    starts_.push_back(size_);
  }
  size_t size() const { return size_; }
  // fn(bytes) for the runs of [from, to), in order.
  template <class Fn>
  void each(size_t from, size_t to, Fn&& fn) const {
    size_t k = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), from) - starts_.begin()) - 1;
    for (; from < to && k < pieces_.size(); ++k) {
      const size_t end = std::min(to, starts_[k + 1]);
      if (end > from) fn(pieces_[k].substr(from - starts_[k], end - from));
      from = std::max(from, end);
    }
  }

 private:
  std::span<const std::string_view> pieces_;
  std::vector<size_t> starts_;
  size_t size_ = 0;
};

// on_mark(i) for each index i in [from, to) where the hash of the bytes up
// to i meets the mark, until it answers false.
template <class OnMark>
void walk_marks(const Rope& text, size_t from, size_t to, OnMark&& on_mark) {
  const auto& g = gear();
  uint64_t h = 0;
  text.each(from >= WINDOW ? from - WINDOW : 0, from, [&](std::string_view run) {
    for (char c : run) h = (h << 1) + g[static_cast<uint8_t>(c)];
  });
  size_t i = from;
  bool more = true;
  text.each(from, to, [&](std::string_view run) {
    for (size_t k = 0; more && k < run.size(); ++k, ++i) {
      h = (h << 1) + g[static_cast<uint8_t>(run[k])];
      if ((h & CUT_MASK) == 0) more = on_mark(i);
    }
  });
}

// The ids of the text's parts that end at `ends`, hashed on all cores.
std::vector<Hash> part_ids(const Rope& text, const std::vector<size_t>& ends) {
  std::vector<Hash> ids(ends.size());
  platform::parallel_for(ends.size(), [&](size_t i) {
    hash::Sha256 sum;
    text.each(i == 0 ? 0 : ends[i - 1], ends[i], [&](std::string_view run) { sum.update(run); });
    ids[i] = sum.finish();
  });
  return ids;
}

std::vector<size_t> rope_cuts(const Rope& text) {
  std::vector<size_t> marks;
  if (text.size() > MIN_PART) {
    const size_t spans = (text.size() - MIN_PART + MARK_SPAN - 1) / MARK_SPAN;
    std::vector<std::vector<size_t>> found(spans);
    platform::parallel_for(spans, [&](size_t k) {
      const size_t from = MIN_PART + k * MARK_SPAN;
      walk_marks(text, from, std::min(text.size(), from + MARK_SPAN), [&](size_t i) {
        found[k].push_back(i);
        return true;
      });
    });
    for (const auto& f : found) marks.insert(marks.end(), f.begin(), f.end());
  }
  std::vector<size_t> cuts;
  auto mark = marks.begin();
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.size(), start + MAX_PART);
    size_t at = end;
    if (end - start > MIN_PART) {
      mark = std::lower_bound(mark, marks.end(), start + MIN_PART);
      if (mark != marks.end() && *mark < end) at = *mark + 1;
    }
    cuts.push_back(at);
    start = at;
  }
  return cuts;
}

Bytes join_bytes(const std::vector<Hash>& ids, size_t total) {
  Bytes join(MAGIC);
  append_le(join, ids.size(), 4);
  for (const Hash& h : ids) join.append(reinterpret_cast<const char*>(h.bytes.data()), 32);
  append_le(join, total, 8);
  return join;
}

}  // namespace

std::vector<size_t> text_cuts(std::string_view text) {
  const std::string_view one[] = {text};
  return rope_cuts(Rope(one));
}

Bytes join_of_pieces(std::span<const std::string_view> pieces) {
  const Rope text(pieces);
  if (text.size() < PARTS_FROM) return {};
  return join_bytes(part_ids(text, rope_cuts(text)), text.size());
}

bool is_joined(std::string_view bytes) { return bytes.substr(0, MAGIC.size()) == MAGIC; }

std::optional<std::vector<Hash>> joined_part_ids(std::string_view join) {
  auto read = is_joined(join) ? read_join(join) : std::nullopt;
  if (!read) return std::nullopt;
  return std::move(read->first);
}

TextPlan::TextPlan(TextPlan&& o) noexcept { *this = std::move(o); }

TextPlan& TextPlan::operator=(TextPlan&& o) noexcept {
  if (this == &o) return *this;
  // The join's view moves with its bytes (a short string would not keep its
  // place when moved).
  const bool joined = !o.pieces.empty() && !o.join.empty();
  text = o.text;
  join = std::move(o.join);
  pieces = std::move(o.pieces);
  ids = std::move(o.ids);
  id = o.id;
  if (joined) pieces.back() = join;
  o.pieces.clear();
  o.ids.clear();
  return *this;
}

namespace {

// The plan of a long text cut at `ends`, the ids of the parts `known` says
// are known given, the others hashed here on all cores.
TextPlan plan_of(std::string_view text, const std::vector<size_t>& ends, std::vector<Hash> ids,
                 const std::vector<bool>& known) {
  TextPlan p;
  p.text = text;
  size_t from = 0;
  for (size_t to : ends) {
    p.pieces.push_back(text.substr(from, to - from));
    from = to;
  }
  ids.resize(p.pieces.size());
  platform::parallel_for(p.pieces.size(), [&](size_t i) {
    if (!known[i]) ids[i] = object::hash_object(ObjectKind::Blob, p.pieces[i]);
  });
  p.ids = std::move(ids);
  p.join = join_bytes(p.ids, text.size());
  p.id = object::hash_object(ObjectKind::Blob, p.join);
  p.pieces.push_back(p.join);
  p.ids.push_back(p.id);
  return p;
}

}  // namespace

TextPlan plan_text(std::string_view text) {
  TextPlan p;
  p.text = text;
  if (text.size() < PARTS_FROM) {
    p.pieces.push_back(text);
    p.id = object::hash_object(ObjectKind::Blob, text);
    p.ids.push_back(p.id);
    return p;
  }
  const std::vector<size_t> ends = text_cuts(text);
  return plan_of(text, ends, {}, std::vector<bool>(ends.size(), false));
}

namespace {

// The first index in [from, to) where the hash of the bytes up to it meets
// the mark.
std::optional<size_t> first_mark(const Rope& text, size_t from, size_t to) {
  std::optional<size_t> found;
  walk_marks(text, from, to, [&](size_t i) {
    found = i;
    return false;
  });
  return found;
}

// Whether text[at, at + (to - from)) is the earlier text's [from, to).
bool same_bytes(std::string_view text, size_t at, const Rope& was, size_t from, size_t to) {
  bool same = true;
  was.each(from, to, [&](std::string_view run) {
    if (same) same = std::memcmp(text.data() + at, run.data(), run.size()) == 0;
    at += run.size();
  });
  return same;
}

}  // namespace

TextParts parts_of(const TextPlan& plan) {
  TextParts out;
  if (plan.join.empty()) return out;
  size_t at = 0;
  for (size_t i = 0; i + 1 < plan.pieces.size(); ++i) {
    at += plan.pieces[i].size();
    out.ends.push_back(at);
    out.ids.push_back(plan.ids[i]);
  }
  return out;
}

Bytes encode_part_sizes(const TextParts& parts) {
  Bytes out;
  out.reserve(parts.ends.size() * 4);
  size_t from = 0;
  for (size_t end : parts.ends) {
    append_le(out, end - from, 4);
    from = end;
  }
  return out;
}

std::optional<TextParts> parts_from_sizes(std::string_view join, BytesView sizes) {
  auto ids = joined_part_ids(join);
  if (!ids || sizes.size() != ids->size() * 4) return std::nullopt;
  TextParts out;
  out.ids = std::move(*ids);
  size_t at = 0;
  for (size_t i = 0; i < sizes.size(); i += 4) {
    at += static_cast<size_t>(read_le(sizes.substr(i), 4));
    out.ends.push_back(at);
  }
  return out;
}

TextPlan plan_text_after(std::string_view text, std::span<const std::string_view> was, const TextParts& parts,
                         std::span<const int64_t> offsets) {
  const Rope old(was);
  const size_t n = parts.ends.size();
  if (text.size() < PARTS_FROM || n == 0 || n != parts.ids.size() || parts.ends.back() != old.size() ||
      !std::is_sorted(parts.ends.begin(), parts.ends.end()))
    return plan_text(text);
  // The text is cut as plan_text cuts it, from its start. Where a part
  // starts at the start of an earlier part and has that part's bytes, it
  // ends where that one ended (a cut depends only on the bytes of its own
  // part), so it is taken with its id; elsewhere it is cut afresh. After a
  // part cut afresh, the earlier part that would follow it is looked for at
  // the offset the text had before, or at those given (by default none, and
  // the one between the two ends: a change of length seen from the end).
  std::vector<size_t> ends;
  std::vector<Hash> ids;
  std::vector<bool> known;
  const std::string_view one[] = {text};
  const Rope now(one);
  const auto total_shift = static_cast<int64_t>(text.size()) - static_cast<int64_t>(old.size());
  std::vector<int64_t> shifts;
  if (offsets.empty()) shifts = {0, total_shift};
  else shifts.assign(offsets.begin(), offsets.end());
  std::sort(shifts.begin(), shifts.end());
  shifts.erase(std::unique(shifts.begin(), shifts.end()), shifts.end());
  // Whether each earlier part lies unchanged in the text at each of those
  // offsets, worked out for all of them at once on several threads.
  std::vector<std::vector<char>> same_at(shifts.size(), std::vector<char>(n, 0));
  platform::parallel_for(n, [&](size_t j) {
    const size_t from = j ? parts.ends[j - 1] : 0, to = parts.ends[j];
    for (size_t w = 0; w < shifts.size(); ++w) {
      const int64_t at = static_cast<int64_t>(from) + shifts[w];
      if (at >= 0 && static_cast<size_t>(at) + (to - from) <= text.size())
        same_at[w][j] = same_bytes(text, static_cast<size_t>(at), old, from, to);
    }
  }, 8);
  auto unchanged = [&](size_t j, size_t at) {
    const size_t from = j ? parts.ends[j - 1] : 0;
    const int64_t offset = static_cast<int64_t>(at) - static_cast<int64_t>(from);
    for (size_t w = 0; w < shifts.size(); ++w)
      if (shifts[w] == offset) return same_at[w][j] != 0;
    return same_bytes(text, at, old, from, parts.ends[j]);
  };
  int64_t shift = 0;
  std::optional<size_t> next = 0;  // the earlier part that may start here
  size_t start = 0;
  while (start < text.size()) {
    if (next && *next < n) {
      const size_t from = *next ? parts.ends[*next - 1] : 0, to = parts.ends[*next];
      const size_t len = to - from;
      // (The earlier text's last part ends with that text, not at a cut.)
      const bool last = *next + 1 == n;
      if (start + len <= text.size() && (!last || start + len == text.size()) && unchanged(*next, start)) {
        ends.push_back(start + len);
        ids.push_back(parts.ids[*next]);
        known.push_back(true);
        start += len;
        ++*next;
        continue;
      }
    }
    const size_t end = std::min(text.size(), start + MAX_PART);
    size_t at = end;
    if (end - start > MIN_PART)
      if (auto mark = first_mark(now, start + MIN_PART, end)) at = *mark + 1;
    ends.push_back(at);
    ids.emplace_back();
    known.push_back(false);
    start = at;
    next.reset();
    std::vector<int64_t> tried{shift};
    tried.insert(tried.end(), shifts.begin(), shifts.end());
    for (const int64_t s : tried) {
      const int64_t was_at = static_cast<int64_t>(at) - s;
      if (was_at <= 0 || was_at >= static_cast<int64_t>(old.size())) continue;
      auto found = std::lower_bound(parts.ends.begin(), parts.ends.end(), static_cast<size_t>(was_at));
      if (found != parts.ends.end() && *found == static_cast<size_t>(was_at)) {
        next = static_cast<size_t>(found - parts.ends.begin()) + 1;
        shift = s;
        break;
      }
    }
  }
  return plan_of(text, ends, std::move(ids), known);
}

bool text_has_parts(std::span<const std::string_view> pieces, const TextParts& parts) {
  const Rope text(pieces);
  if (parts.ends.empty() || parts.ends.size() != parts.ids.size() || parts.ends.back() != text.size() ||
      !std::is_sorted(parts.ends.begin(), parts.ends.end()))
    return false;
  return part_ids(text, parts.ends) == parts.ids;
}

namespace {
thread_local const std::vector<TextPlan>* t_offered_plans = nullptr;
}  // namespace

OfferPlans::OfferPlans(const std::vector<TextPlan>* plans) : was_(t_offered_plans) { t_offered_plans = plans; }
OfferPlans::~OfferPlans() { t_offered_plans = was_; }

client::Result<std::vector<Hash>> put_texts(const LocalStore& store, const std::vector<std::string_view>& texts) {
  // Each text's plan: one offered for it, else made here.
  std::vector<const TextPlan*> plans(texts.size(), nullptr);
  std::vector<TextPlan> made;
  made.reserve(texts.size());
  for (size_t k = 0; k < texts.size(); ++k) {
    if (t_offered_plans)
      for (const TextPlan& p : *t_offered_plans)
        if (p.text.data() == texts[k].data() && p.text.size() == texts[k].size()) plans[k] = &p;
    if (!plans[k]) plans[k] = &made.emplace_back(plan_text(texts[k]));
  }
  TROV_TRY(put_plans(store, plans));
  std::vector<Hash> out;
  for (const TextPlan* p : plans) out.push_back(p->id);
  return out;
}

client::Result<void> put_plans(const LocalStore& store, std::span<const TextPlan* const> plans) {
  std::vector<std::string_view> pieces;
  std::vector<Hash> ids;
  for (const TextPlan* p : plans) {
    pieces.insert(pieces.end(), p->pieces.begin(), p->pieces.end());
    ids.insert(ids.end(), p->ids.begin(), p->ids.end());
  }
  std::vector<size_t> missing;
  {
    const auto lacking = TROV_TRY(missing_objects(store, ids));
    std::set<Hash> queued(lacking.begin(), lacking.end());
    for (size_t i = 0; i < pieces.size(); ++i)
      if (queued.erase(ids[i])) missing.push_back(i);
  }
  std::vector<codec::StoredBytes> stored(missing.size());
  platform::parallel_for(missing.size(), [&](size_t k) { stored[k] = codec::maybe_compress(pieces[missing[k]]); });
  for (size_t k = 0; k < missing.size(); ++k)
    TROV_TRY(insert_stored_object(store, ObjectKind::Blob, ids[missing[k]], stored[k]));
  return {};
}

client::Result<std::optional<std::string>> read_joined(const LocalStore& store, std::string_view join) {
  auto read = is_joined(join) ? read_join(join) : std::nullopt;
  if (!read) return std::unexpected(client::Error(CoreError::corrupt("a joined text does not read")));
  const auto& [ids, total] = *read;
  // The stored forms are read here (one connection), then decoded and put
  // in place on all cores.
  std::vector<codec::StoredBytes> stored(ids.size());
  {
    auto st = TROV_TRY(store.conn().cached("SELECT data, z FROM objects WHERE hash = ?1"));
    for (size_t i = 0; i < ids.size(); ++i) {
      st->reset();
      TROV_TRY(st->bind_blob(1, as_view(ids[i].span())));
      if (!TROV_TRY(st->step())) return std::optional<std::string>{};
      stored[i] = {Bytes(st->column_blob(0)), st->column_int(1) != 0};
    }
    st->reset();
  }
  std::vector<Bytes> parts(ids.size());
  std::atomic<bool> failed{false};
  platform::parallel_for(ids.size(), [&](size_t i) {
    auto bytes = codec::decode_stored(std::move(stored[i].bytes), stored[i].compressed, MAX_PART);
    if (bytes) parts[i] = std::move(*bytes);
    else failed = true;
  });
  size_t size = 0;
  for (const Bytes& b : parts) size += b.size();
  if (failed || size != total)
    return std::unexpected(client::Error(CoreError::corrupt("a joined text's parts do not make it up")));
  std::vector<size_t> at(parts.size() + 1, 0);
  for (size_t i = 0; i < parts.size(); ++i) at[i + 1] = at[i] + parts[i].size();
  std::string text;
  text.resize_and_overwrite(size, [&](char* p, size_t n) {
    platform::parallel_for(parts.size(), [&](size_t i) { std::memcpy(p + at[i], parts[i].data(), parts[i].size()); }, 8);
    return n;
  });
  platform::drop_soon(std::move(parts));
  return std::optional<std::string>(std::move(text));
}

client::Result<std::optional<Bytes>> get_text(const LocalStore& store, const Hash& id) {
  auto raw = TROV_TRY(core(store.get_raw(id)));
  if (!raw || !is_joined(*raw)) return raw;
  auto text = read_joined(store, *raw);
  if (!text) return std::unexpected(std::move(text).error().context(fmt::format("joined text {}", hash::to_hex(id))));
  if (!*text) return std::optional<Bytes>{};
  return std::optional<Bytes>(Bytes(std::move(**text)));
}

client::Result<std::vector<Hash>> text_part_ids(const LocalStore& store, const Hash& id) {
  auto raw = TROV_TRY(core(store.get_raw(id)));
  if (!raw || !is_joined(*raw)) return std::vector<Hash>{};
  auto join = read_join(*raw);
  if (!join) return std::vector<Hash>{};
  return std::move(join->first);
}

}  // namespace trov::local
