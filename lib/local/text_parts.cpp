#include "lib/local/text_parts.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <set>

#include "core/compress.h"
#include "core/expected.h"
#include "core/object.h"
#include "lib/local/store.h"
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

bool is_join(BytesView bytes) { return bytes.substr(0, MAGIC.size()) == MAGIC; }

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

// Indexes i in [from, to) where the hash of the bytes up to i meets the mark.
void find_marks(std::string_view text, size_t from, size_t to, std::vector<size_t>& out) {
  const auto& g = gear();
  uint64_t h = 0;
  for (size_t i = from >= WINDOW ? from - WINDOW : 0; i < from; ++i) h = (h << 1) + g[static_cast<uint8_t>(text[i])];
  for (size_t i = from; i < to; ++i) {
    h = (h << 1) + g[static_cast<uint8_t>(text[i])];
    if ((h & CUT_MASK) == 0) out.push_back(i);
  }
}

}  // namespace

std::vector<size_t> text_cuts(std::string_view text) {
  std::vector<size_t> marks;
  if (text.size() > MIN_PART) {
    const size_t spans = (text.size() - MIN_PART + MARK_SPAN - 1) / MARK_SPAN;
    std::vector<std::vector<size_t>> found(spans);
    platform::parallel_for(spans, [&](size_t k) {
      const size_t from = MIN_PART + k * MARK_SPAN;
      find_marks(text, from, std::min(text.size(), from + MARK_SPAN), found[k]);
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

TextPlan plan_text(std::string_view text) {
  TextPlan p;
  p.text = text;
  if (text.size() < PARTS_FROM) {
    p.pieces.push_back(text);
    p.id = object::hash_object(ObjectKind::Blob, text);
    p.ids.push_back(p.id);
    return p;
  }
  size_t from = 0;
  for (size_t to : text_cuts(text)) {
    p.pieces.push_back(text.substr(from, to - from));
    from = to;
  }
  p.ids.resize(p.pieces.size());
  platform::parallel_for(p.pieces.size(),
                         [&](size_t i) { p.ids[i] = object::hash_object(ObjectKind::Blob, p.pieces[i]); });
  p.join = Bytes(MAGIC);
  append_le(p.join, p.pieces.size(), 4);
  for (const Hash& h : p.ids) p.join.append(reinterpret_cast<const char*>(h.bytes.data()), 32);
  append_le(p.join, text.size(), 8);
  p.id = object::hash_object(ObjectKind::Blob, p.join);
  p.pieces.push_back(p.join);
  p.ids.push_back(p.id);
  return p;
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
  std::vector<std::string_view> pieces;
  std::vector<Hash> ids;
  std::vector<Hash> out;
  for (const TextPlan* p : plans) {
    pieces.insert(pieces.end(), p->pieces.begin(), p->pieces.end());
    ids.insert(ids.end(), p->ids.begin(), p->ids.end());
    out.push_back(p->id);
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
  return out;
}

client::Result<std::optional<Bytes>> get_text(const LocalStore& store, const Hash& id) {
  auto raw = TROV_TRY(core(store.get_raw(id)));
  if (!raw || !is_join(*raw)) return raw;
  auto join = read_join(*raw);
  if (!join) return std::unexpected(client::Error(CoreError::corrupt(fmt::format("joined text {}", hash::to_hex(id)))));
  Bytes text;
  // The stated size is only believed as far as the parts could hold it.
  text.reserve(static_cast<size_t>(std::min<uint64_t>(join->second, uint64_t{join->first.size()} * MAX_PART)));
  for (const Hash& part : join->first) {
    auto bytes = TROV_TRY(core(store.get_raw(part)));
    if (!bytes) return std::optional<Bytes>{};
    text.append(*bytes);
  }
  if (text.size() != join->second)
    return std::unexpected(client::Error(CoreError::corrupt(fmt::format("joined text {}", hash::to_hex(id)))));
  return std::optional<Bytes>(std::move(text));
}

client::Result<std::vector<Hash>> text_part_ids(const LocalStore& store, const Hash& id) {
  auto raw = TROV_TRY(core(store.get_raw(id)));
  if (!raw || !is_join(*raw)) return std::vector<Hash>{};
  auto join = read_join(*raw);
  if (!join) return std::vector<Hash>{};
  return std::move(join->first);
}

}  // namespace trov::local
