/*
 * Turns the base file map and the stat cache into one sorted run of records, and back. Writing
 * merges the two maps by path, in one pass or in runs on several threads, fills in the count
 * afterwards and appends the digest over it all. Reading rests on IndexView, whose one checking
 * pass finds where each entry starts, so its accessors can use those offsets without further
 * checks. The visitor adds the digest check to that, the map reader collects what is visited, and
 * the id conversion reads, swaps ids and writes the whole file again.
 */
#include "lib/worktree/index.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <tuple>

#include "lib/worktree/change_digest.h"
#include "lib/worktree/sorted_paths.h"

namespace trov::worktree {

namespace {

using namespace index_flags;
// 8 bytes of magic, 1 of base flag, 32 of base id and 4 of count make 45, so the id starts at 9
// and the count at 41.
constexpr size_t HEADER = 45, DIGEST = 32;

void put_u32(Bytes& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out.append(b, 4);
}
void put_u64(Bytes& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out.append(b, 8);
}
void put_hash(Bytes& out, const Hash& h) { out.append(reinterpret_cast<const char*>(h.bytes.data()), 32); }

uint32_t get_u32(BytesView b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}
uint64_t get_u64(BytesView b, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}
Hash get_hash(BytesView b, size_t at) {
  Hash h;
  std::memcpy(h.bytes.data(), b.data() + at, 32);
  return h;
}

// The flags are settled before anything is written, as a reader works out the length of the rest
// from them. A five-byte path with a base without graph and a stat entry of the same blob takes 4
// + 5 + 1 + 32 + 16 = 58 bytes; with a different stat blob it takes 90.
void put_record(Bytes& out, std::string_view path, const FileRef* base, const IndexEntry* stat) {
  uint8_t flags = 0;
  if (base) {
    flags |= F_BASE;
    if (base->exec) flags |= F_BASE_EXEC;
    if (base->link) flags |= F_BASE_LINK;
    if (base->graph) flags |= F_BASE_GRAPH;
  }
  if (stat) {
    flags |= F_STAT;
    if (stat->exec) flags |= F_STAT_EXEC;
    if (stat->link) flags |= F_STAT_LINK;
    // Set only beside a base entry: the reader fetches the stat blob from the base's place and
    // rejects the flag without one.
    if (base && stat->blob == base->blob) flags |= F_SAME_BLOB;
  }
  put_u32(out, static_cast<uint32_t>(path.size()));
  out.append(path);
  out.push_back(static_cast<char>(flags));
  if (base) {
    put_hash(out, base->blob);
    if (base->graph) put_hash(out, *base->graph);
  }
  if (stat) {
    put_u64(out, stat->size);
    put_u64(out, stat->mtime_ns);
    if (!(flags & F_SAME_BLOB)) put_hash(out, stat->blob);
  }
}

}  // namespace

namespace {

// The records of the base entries [b, b_end) and the stat entries [s,
// s_end), both in path order, merged into one run; how many.
uint32_t put_records(Bytes& out, FileMap::const_iterator b, FileMap::const_iterator b_end,
                     StatCache::const_iterator s, StatCache::const_iterator s_end) {
  uint32_t count = 0;
  while (b != b_end || s != s_end) {
    // The end tests come first, so that a side already used up is never dereferenced.
    if (s == s_end || (b != b_end && b->first < s->first)) {
      put_record(out, b->first, &b->second, nullptr);
      ++b;
    } else if (b == b_end || s->first < b->first) {
      put_record(out, s->first, nullptr, &s->second);
      ++s;
    } else {
      // A path in both maps makes one record, so the count is that of distinct paths, not the sum
      // of both sizes.
      put_record(out, b->first, &b->second, &s->second);
      ++b;
      ++s;
    }
    ++count;
  }
  return count;
}

}  // namespace

Bytes write_index(const std::optional<Hash>& base_id, const FileMap& base, const StatCache& stat) {
  Bytes out;
  out.append(INDEX_MAGIC);
  out.push_back(base_id ? 1 : 0);
  // The slot is filled even without a base id, which keeps the count at a fixed offset; the flag
  // before it tells the two cases apart.
  put_hash(out, base_id.value_or(Hash{}));
  // Holds the count's place until the merge has shown how many distinct paths there are.
  put_u32(out, 0);
  // A long index is made in runs on several threads, each from its first
  // path up to the next run's (the paths every RUN entries of the longer
  // map).
  constexpr size_t RUN = 4096;
  const size_t longest = std::max(base.size(), stat.size());
  uint32_t count = 0;
  if (longest < 4 * RUN) {
    out.reserve(HEADER + 128 * longest);
    count = put_records(out, base.begin(), base.end(), stat.begin(), stat.end());
  } else {
    std::vector<std::string> seams;  // the first path of each run but the first
    auto note_seams = [&](const auto& m) {
      // The counter has already moved on when it is compared with 1, which leaves out the first
      // path. A map of 16384 entries gives seams at positions 4096, 8192 and 12288, hence four
      // runs.
      size_t i = 0;
      for (const auto& [path, _] : m)
        if (i++ % RUN == 0 && i > 1) seams.push_back(path);
    };
    if (stat.size() >= base.size()) note_seams(stat);
    else note_seams(base);
    const size_t runs = seams.size() + 1;
    count = append_runs(out, runs, [&](size_t r, Bytes& part) {
      // Both maps are cut at the same paths, each run taking its first seam and stopping before
      // the next. A path in both thus falls into the same run and is still merged into one record.
      const auto b = r == 0 ? base.begin() : base.lower_bound(seams[r - 1]);
      const auto b_end = r + 1 == runs ? base.end() : base.lower_bound(seams[r]);
      const auto s = r == 0 ? stat.begin() : stat.lower_bound(seams[r - 1]);
      const auto s_end = r + 1 == runs ? stat.end() : stat.lower_bound(seams[r]);
      part.reserve(128 * RUN);
      return put_records(part, b, b_end, s, s_end);
    }, DIGEST);
  }
  // Little-endian like the other integers: 300 is stored as 2c 01 00 00. It has to be in place
  // before the digest is taken.
  for (int i = 0; i < 4; ++i) out[41 + i] = static_cast<char>((count >> (8 * i)) & 0xff);
  return out;
}

Bytes index_file_bytes(const std::optional<Hash>& base_id, const FileMap& base, const StatCache& stat) {
  Bytes out = write_index(base_id, base, stat);
  Hash digest = hash::sha256(out);
  put_hash(out, digest);
  return out;
}

bool index_digest_ok(BytesView bytes) {
  // Without this the subtraction below would wrap for a short input.
  if (bytes.size() < DIGEST) return false;
  BytesView body = bytes.substr(0, bytes.size() - DIGEST);
  return hash::sha256(body) == get_hash(bytes, body.size());
}

// The view keeps pointing into the given bytes, so they must outlive it.
std::optional<IndexView> IndexView::of_unchecked(BytesView bytes) {
  if (bytes.size() < HEADER + DIGEST) return std::nullopt;
  IndexView v;
  v.body_ = bytes.substr(0, bytes.size() - DIGEST);
  const BytesView body = v.body_;
  if (body.substr(0, 8) != INDEX_MAGIC) return std::nullopt;
  const uint8_t flag = static_cast<uint8_t>(body[8]);
  if (flag > 1) return std::nullopt;
  if (flag == 1) v.base_id_ = get_hash(body, 9);
  const uint32_t count = get_u32(body, 41);
  // Every entry takes five bytes at least: a count the file cannot hold
  // fails before anything is reserved for it.
  if (count > (body.size() - HEADER) / 5) return std::nullopt;
  v.at_.reserve(count);
  size_t pos = HEADER;
  const size_t end = body.size();
  for (uint32_t i = 0; i < count; ++i) {
    // The bounds are tested by subtracting from what is left, which cannot wrap because the
    // position never passes the end.
    if (end - pos < 5) return std::nullopt;
    const uint32_t len = get_u32(body, pos);
    if (end - pos - 5 < len) return std::nullopt;
    v.at_.push_back(pos);
    pos += 4 + len;
    const uint8_t flags = static_cast<uint8_t>(body[pos++]);
    size_t parts = 0;
    // For example, flags 0x91 (base, stat, same blob) announce 32 + 16 = 48 bytes after the flags
    // byte.
    if (flags & F_BASE) parts += flags & F_BASE_GRAPH ? 64 : 32;
    if (flags & F_STAT) {
      if ((flags & F_SAME_BLOB) && !(flags & F_BASE)) return std::nullopt;
      parts += flags & F_SAME_BLOB ? 16 : 48;
    }
    if (end - pos < parts) return std::nullopt;
    pos += parts;
  }
  // Bytes left over after the last counted entry make the file invalid too.
  if (pos != end) return std::nullopt;
  if (!paths_ascending(count, [&](size_t k) { return v.path(k); })) return std::nullopt;
  return v;
}

std::optional<FileRef> IndexView::base(size_t i) const {
  const uint8_t f = flags(i);
  if (!(f & F_BASE)) return std::nullopt;
  const size_t at = at_[i] + 5 + path_len(i);
  FileRef r;
  r.blob = get_hash(body_, at);
  r.exec = f & F_BASE_EXEC;
  r.link = f & F_BASE_LINK;
  if (f & F_BASE_GRAPH) r.graph = get_hash(body_, at + 32);
  return r;
}

std::optional<IndexEntry> IndexView::stat(size_t i) const {
  const uint8_t f = flags(i);
  if (!(f & F_STAT)) return std::nullopt;
  const size_t base_at = at_[i] + 5 + path_len(i);
  // The stat fields follow the base part, whose length depends on whether it has a graph id.
  const size_t at = base_at + (f & F_BASE ? (f & F_BASE_GRAPH ? 64 : 32) : 0);
  IndexEntry e;
  e.size = get_u64(body_, at);
  e.mtime_ns = get_u64(body_, at + 8);
  e.blob = get_hash(body_, f & F_SAME_BLOB ? base_at : at + 16);
  e.exec = f & F_STAT_EXEC;
  e.link = f & F_STAT_LINK;
  return e;
}

size_t IndexView::lower_bound(std::string_view path) const {
  return lower_bound_path(size(), [&](size_t i) { return this->path(i); }, path);
}

bool visit_index(BytesView bytes, std::optional<Hash>& base_id, const IndexVisitor& visit) {
  base_id.reset();
  // The digest is checked on another thread while the entries are visited
  // (the reading takes any bytes).
  bool digest_ok = false;
  // Declared after the result it writes, the thread is joined before that result goes away, also
  // on the early return below. The result is read only after the join.
  std::jthread checking([&] { digest_ok = index_digest_ok(bytes); });
  auto v = IndexView::of_unchecked(bytes);
  if (!v) return false;
  base_id = v->base_id();
  for (size_t i = 0; i < v->size(); ++i) {
    const auto base = v->base(i);
    const auto stat = v->stat(i);
    // Both pointers lead to locals of this turn, so a visitor has to copy what it keeps.
    visit(v->path(i), base ? &*base : nullptr, stat ? &*stat : nullptr);
  }
  checking.join();
  if (!digest_ok) base_id.reset();
  return digest_ok;
}

std::optional<IndexContent> read_index(BytesView bytes, StoredBase* stored) {
  if (stored) stored->clear();
  IndexContent out;
  // Entries come sorted: each is appended at the end of its map.
  bool ok = visit_index(bytes, out.base_id, [&](std::string_view path, const FileRef* base, const IndexEntry* stat) {
    if (stat)
      out.stat.emplace_hint(out.stat.end(), std::piecewise_construct, std::forward_as_tuple(path),
                            std::forward_as_tuple(*stat));
    if (base) {
      if (stored) stored->append(path, *base);
      out.base.emplace_hint(out.base.end(), std::piecewise_construct, std::forward_as_tuple(path),
                            std::forward_as_tuple(*base));
    }
  });
  // By now the maps may be full of entries from a file whose digest fails, so they are dropped.
  if (!ok) {
    if (stored) stored->clear();
    return std::nullopt;
  }
  return out;
}

std::optional<Bytes> convert_index(BytesView bytes, const std::unordered_map<Hash, Hash, HashHasher>& ids) {
  auto content = read_index(bytes);
  if (!content) return std::nullopt;
  bool changed = false;
  if (content->base_id) {
    // An id mapped to itself is no change and causes no rewrite.
    if (auto it = ids.find(*content->base_id); it != ids.end() && it->second != *content->base_id) {
      content->base_id = it->second;
      changed = true;
    }
  }
  for (auto& [path, ref] : content->base) {
    if (!ref.graph) continue;
    if (auto it = ids.find(*ref.graph); it != ids.end() && it->second != *ref.graph) {
      ref.graph = it->second;
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return index_file_bytes(content->base_id, content->base, content->stat);
}

}  // namespace trov::worktree
