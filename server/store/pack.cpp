/*
 * Builds and reads packs in git's format, in which each object is stored as a blob or as an offset
 * delta. `build` turns hints into a delta plan and feeds a PackWriter, whose `finish` yields the
 * pack, git's own .idx and a .sidx that maps 32-byte ids to entries. The writer keeps the whole
 * pack in one buffer, so offsets are buffer positions and a base must be added before its delta.
 * The parsers do the reverse on slices of bytes and report bad input as corrupt. Integers of fixed
 * width are big-endian throughout.
 */
#include "server/store/pack.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/git_delta.h"
#include "core/utf8.h"
#include "server/store/errors.h"

namespace trov::pack {

using store::with_context;

namespace {

constexpr BytesView SIDX_MAGIC{"TSX1", 4};
constexpr BytesView REPACK_MAGIC{"TSR1", 4};
// The length counts the closing NUL, which separates the prefix from the content in the hashed
// bytes.
constexpr BytesView HINTS_PREFIX{"trov-hints\0", 11};
constexpr size_t HEADER = 12;
// Room reserved for an inflated entry before any byte is seen; a larger entry
// grows as it inflates, so a header claiming an absurd size costs nothing.
constexpr uint64_t INFLATE_RESERVE_CAP = 1 << 24;

CoreError corrupt(std::string text) { return CoreError::corrupt(std::move(text)); }

void put_u32(Bytes& out, uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}
void put_u64(Bytes& out, uint64_t v) {
  put_u32(out, uint32_t(v >> 32));
  put_u32(out, uint32_t(v));
}
uint32_t get_u32(const char* p) {
  // The step through uint8_t matters where char is signed: 0xFF would otherwise widen to
  // 0xFFFFFFFF and spoil the other bytes.
  auto u = [&](int i) { return uint32_t(uint8_t(p[i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}
uint64_t get_u64(const char* p) { return uint64_t(get_u32(p)) << 32 | get_u32(p + 4); }

Bytes to_hex(BytesView b) {
  static const char* digits = "0123456789abcdef";
  Bytes s;
  s.reserve(b.size() * 2);
  for (char c : b) {
    s.push_back(digits[uint8_t(c) >> 4]);
    s.push_back(digits[uint8_t(c) & 15]);
  }
  return s;
}

Hash hash_from(const char* p) {
  Hash h;
  std::memcpy(h.bytes.data(), p, 32);
  return h;
}

void append_hash(Bytes& out, const Hash& h) { out.append(reinterpret_cast<const char*>(h.bytes.data()), 32); }

// zlib at level 1 appended to `out`.
void deflate_into(Bytes& out, BytesView payload) {
  // The buffer grows by the worst case, zlib writes in place, and the final resize cuts it back to
  // the real length.
  uLongf bound = compressBound(payload.size());
  size_t at = out.size();
  out.resize(at + bound);
  uLongf len = bound;
  int rc = compress2(reinterpret_cast<Bytef*>(out.data() + at), &len, reinterpret_cast<const Bytef*>(payload.data()),
                     payload.size(), 1);
  // Compressing into a buffer of compressBound bytes cannot fail.
  (void)rc;
  out.resize(at + len);
}

}  // namespace

size_t hash_len(uint8_t format) { return format == FORMAT_SHA1 ? 20 : 32; }

// Hashes the slices as if they were joined, without copying them into one buffer.
Bytes git_object_hash(uint8_t format, std::initializer_list<BytesView> slices) {
  GitHasher h(format);
  for (BytesView s : slices) h.update(s);
  return std::move(h).finish();
}

GitHasher::GitHasher(uint8_t format) : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), format == FORMAT_SHA1 ? EVP_sha1() : EVP_sha256(), nullptr);
}
GitHasher::~GitHasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void GitHasher::update(BytesView data) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()); }
// Callable only on an rvalue, because finalising uses up the digest context.
Bytes GitHasher::finish() && {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return Bytes(reinterpret_cast<char*>(md), len);
}

// The first byte holds the type and the low four bits of the size; each further byte adds seven
// bits, lowest first, and the high bit says more follow. Type 3 with size 100 gives 0xB4 0x06.
Bytes entry_header(int type, uint64_t size) {
  Bytes out;
  uint8_t b = uint8_t(type << 4) | uint8_t(size & 0x0F);
  size >>= 4;
  while (size) {
    out.push_back(char(b | 0x80));
    b = uint8_t(size & 0x7F);
    size >>= 7;
  }
  out.push_back(char(b));
  return out;
}

// Seven bits per byte, highest first, filled from the end of the buffer. Each step up subtracts
// one, so a number has only one encoding: 300 gives 0x81 0x2C. A 64-bit value needs at most ten
// bytes.
Bytes encode_offset(uint64_t d) {
  char buf[16];
  int pos = 15;
  buf[pos] = char(d & 0x7F);
  while (d >>= 7) {
    --d;
    buf[--pos] = char(0x80 | (d & 0x7F));
  }
  return Bytes(buf + pos, size_t(16 - pos));
}

// ---- writer ----

PackWriter::PackWriter(uint8_t format, uint8_t tag) : format_(format), tag_(tag) {
  buffer_.reserve(65536);
  buffer_.append("PACK", 4);
  put_u32(buffer_, 2);
  // The object count is not known yet; `finish` fills it in at bytes 8 to 11.
  put_u32(buffer_, 0);
}

namespace {
Bytes blob_git_id(uint8_t format, BytesView content) {
  // Git's blob id covers the word, the decimal size, a NUL and the whole content. It is the same
  // whether the entry is stored whole or as a delta.
  std::string head = fmt::format("blob {}", content.size());
  return git_object_hash(format, {head, BytesView("\0", 1), content});
}
}  // namespace

// `payload` is what gets compressed and `content` is what the git id names; they differ for a
// delta. The entry's header must already be in the buffer at `offset`.
void PackWriter::write_entry(const Hash& id, uint8_t kind, uint64_t offset, BytesView payload, BytesView content) {
  deflate_into(buffer_, payload);
  finish_entry(id, kind, offset, blob_git_id(format_, content));
}

void PackWriter::finish_entry(const Hash& id, uint8_t kind, uint64_t offset, Bytes git_id) {
  uint32_t crc = uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(buffer_.data() + offset), uInt(buffer_.size() - offset)));
  offsets_.emplace(id, offset);
  entries_.push_back({std::move(git_id), id, offset, uint32_t(buffer_.size() - offset), kind, crc});
}

// Touches no writer state, so several threads can prepare entries at the same time.
PackWriter::Prepared PackWriter::prepare_full(uint8_t format, BytesView data) {
  Prepared p;
  deflate_into(p.deflated, data);
  p.git_id = blob_git_id(format, data);
  return p;
}

namespace {
CoreResult<void> fits(uint64_t n) {
  // Header, offset bytes and zlib framing must still fit the u32 length.
  if (n >= 0xFFFF0000ull) return std::unexpected(CoreError::invalid("a pack item of 4 GiB or more"));
  return {};
}
}  // namespace

CoreResult<void> PackWriter::add_full(const Hash& id, uint8_t kind, BytesView data) {
  if (contains(id)) return {};
  TROV_TRY(fits(data.size()));
  uint64_t offset = buffer_.size();
  buffer_.append(entry_header(TYPE_BLOB, data.size()));
  write_entry(id, kind, offset, data, data);
  return {};
}

// `size` is the length before compression, which the entry header records; it must match the data
// that `prepared` was made from.
CoreResult<void> PackWriter::add_prepared(const Hash& id, uint8_t kind, uint64_t size, const Prepared& prepared) {
  if (contains(id)) return {};
  TROV_TRY(fits(size));
  uint64_t offset = buffer_.size();
  buffer_.append(entry_header(TYPE_BLOB, size));
  buffer_.append(prepared.deflated);
  finish_entry(id, kind, offset, prepared.git_id);
  return {};
}

// True means the id is in the pack, now or from before. False means the base has not been written
// here, nothing was appended, and the caller must store the object whole.
CoreResult<bool> PackWriter::add_delta(const Hash& id, uint8_t kind, BytesView content, const Hash& base,
                                       BytesView delta) {
  if (contains(id)) return true;
  auto b = offsets_.find(base);
  if (b == offsets_.end()) return false;
  TROV_TRY(fits(delta.size()));
  uint64_t offset = buffer_.size();
  buffer_.append(entry_header(TYPE_OFS_DELTA, delta.size()));
  // The distance runs back from the start of this entry to the start of its base: an entry at 500
  // with its base at 12 stores 488.
  buffer_.append(encode_offset(offset - b->second));
  write_entry(id, kind, offset, delta, content);
  return true;
}

BuiltPack PackWriter::finish() && {
  uint32_t n = uint32_t(entries_.size());
  // The count must be in place before the trailer is computed, because the trailer hashes
  // everything before it.
  for (int i = 0; i < 4; ++i) buffer_[8 + i] = char(n >> (24 - 8 * i));
  Bytes trailer = git_object_hash(format_, {buffer_});
  buffer_.append(trailer);
  const size_t h = hash_len(format_);

  auto by_git = entries_;
  std::sort(by_git.begin(), by_git.end(), [](const auto& a, const auto& b) { return a.git_id < b.git_id; });
  Bytes idx;
  // For SHA-1 that is 8 bytes of header, 1024 of fan-out and two hashes of 20, then 28 per entry
  // for id, CRC and offset. The table of large offsets is not counted.
  idx.reserve(h == 20 ? 1072 + 28 * n : 1096 + 40 * n);
  idx.append("\xff\x74\x4f\x63", 4);
  put_u32(idx, 2);
  {
    size_t k = 0;
    // Slot i holds how many git ids start with a byte of at most i. First bytes 00, 00 and 02 give
    // 2, 2, 3, and 3 from there on.
    for (int i = 0; i < 256; ++i) {
      while (k < by_git.size() && uint8_t(by_git[k].git_id[0]) <= i) ++k;
      put_u32(idx, uint32_t(k));
    }
  }
  for (const auto& e : by_git) idx.append(e.git_id);
  for (const auto& e : by_git) put_u32(idx, e.crc32);
  std::vector<uint64_t> large;
  for (const auto& e : by_git) {
    // A slot has 31 bits for the offset. From 2 GiB on, its top bit is set and the rest is a
    // position in the table of 8-byte offsets: the first large one is stored as 0x80000000.
    if (e.offset < 0x80000000ull) {
      put_u32(idx, uint32_t(e.offset));
    } else {
      put_u32(idx, 0x80000000u | uint32_t(large.size()));
      large.push_back(e.offset);
    }
  }
  for (uint64_t off : large) put_u64(idx, off);
  idx.append(trailer);
  idx.append(git_object_hash(format_, {idx}));

  auto by_id = std::move(entries_);
  std::sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  Bytes sidx;
  sidx.reserve(h == 20 ? 72 + 65 * n : 84 + 77 * n);
  sidx.append(SIDX_MAGIC);
  sidx.push_back(char(format_));
  sidx.push_back(char(tag_));
  // Two zero bytes put the count at byte 8 and the pack length at byte 12, where parse_index reads
  // them.
  sidx.append(2, '\0');
  put_u32(sidx, n);
  put_u64(sidx, buffer_.size());
  sidx.append(trailer);
  // Each record takes 45 bytes plus the git id; parse_index steps by the same width, so the two
  // must change together.
  for (const auto& e : by_id) {
    append_hash(sidx, e.id);
    sidx.push_back(char(e.kind));
    put_u64(sidx, e.offset);
    put_u32(sidx, e.length);
    sidx.append(e.git_id);
  }
  // The checksum is SHA-256 for both git formats, so parse_index can verify it before it looks at
  // the format byte.
  Hash check = hash::sha256(sidx);
  append_hash(sidx, check);

  BuiltPack out;
  out.name = to_hex(trailer);
  out.pack = std::move(buffer_);
  out.idx = std::move(idx);
  out.sidx = std::move(sidx);
  return out;
}

// ---- builder ----

namespace {

// Bytes of whole entries made side by side in one window of a build.
constexpr uint64_t WINDOW_BYTES = 16u << 20;

// zlib at level 1 runs at tens of MB/s: a few threads keep a large upload
// from waiting on it.
void prepare_side_by_side(uint8_t format, const std::vector<Bytes>& data, std::vector<PackWriter::Prepared>& out) {
  // hardware_concurrency may return 0, hence the lower bound of one. Half the cores are used,
  // between one and four and no more than there are entries.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  size_t threads = std::min<size_t>({data.size(), std::clamp(cores / 2, 1u, 4u)});
  // The counter hands each index to one thread, so no two write the same slot of `out`, which must
  // already have its full size.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < data.size();) out[k] = PackWriter::prepare_full(format, data[k]);
  };
  {
    // The jthreads join at the end of this block, so all slots are filled on return and the
    // captured locals outlive the workers.
    std::vector<std::jthread> helpers;
    // Without a thread to spare the caller's thread does it all.
    try {
      for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
    }
    work();
  }
}

}  // namespace

// Works in three steps: pick at most one base per object from the hints, drop the picks that form
// cycles or chains too long, then write whole objects in parallel windows and deltas behind their
// bases. Hints naming an object outside this pack are stored in an entry of their own.
CoreResult<BuiltPack> build(const std::vector<PackObject>& objects, const std::vector<DeltaHint>& hints,
                            bool allow_deltas, const LoadFn& load) {
  std::unordered_map<Hash, size_t, HashHasher> pos;
  pos.reserve(objects.size());
  // For a repeated id the first position wins, and hints refer to that one.
  for (size_t i = 0; i < objects.size(); ++i) pos.try_emplace(objects[i].id, i);

  // Hint map in input order: position -> base position.
  std::unordered_map<size_t, size_t> base_of;
  std::vector<size_t> hinted;  // positions with a hint, in the order they got it
  std::vector<DeltaHint> kept;
  const bool use = allow_deltas && !objects.empty();
  for (const DeltaHint& h : hints) {
    auto a = pos.find(h.id), b = pos.find(h.base);
    if (a == pos.end() || b == pos.end()) {
      kept.push_back(h);
      continue;
    }
    if (!use) continue;
    if (objects[a->second].kind != 1 || objects[b->second].kind != 1) continue;
    // The first usable hint of an object decides; later ones for the same object are ignored.
    if (base_of.try_emplace(a->second, b->second).second) hinted.push_back(a->second);
  }

  // Break cycles and bound chains to MAX_CHAIN deltas.
  std::unordered_map<size_t, int> depth;
  std::vector<size_t> chain;
  for (size_t start : hinted) {
    if (!base_of.contains(start)) continue;
    chain.assign(1, start);
    while (true) {
      auto it = base_of.find(chain.back());
      if (it == base_of.end()) break;
      // With A on B and B on A, the walk from A drops B's hint: B is written whole and A stays a
      // delta on it.
      if (std::find(chain.begin(), chain.end(), it->second) != chain.end()) {
        base_of.erase(it);
        break;
      }
      // A known depth means the rest of the chain was settled by an earlier walk.
      if (depth.contains(chain.back())) break;
      chain.push_back(it->second);
    }
    // Goes from the far end back to the start, so the depth of a base is known before the object
    // on it needs it.
    for (size_t k = chain.size(); k-- > 0;) {
      size_t e = chain[k];
      if (depth.contains(e)) continue;
      auto it = base_of.find(e);
      if (it == base_of.end()) {
        depth[e] = 0;
        continue;
      }
      int d = depth[it->second] + 1;
      if (d <= MAX_CHAIN) {
        depth[e] = d;
      } else {
        // One step too deep: this object is written whole and counts as depth 0 for the deltas
        // built on it.
        base_of.erase(it);
        depth[e] = 0;
      }
    }
  }

  PackWriter w(FORMAT_SHA1, FLAVOUR);
  // Objects without a delta base are written whole, a window at a time:
  // their zlib streams and git ids are made side by side, then written in
  // list order, so the pack is the same as one made entry by entry.
  std::vector<size_t> window;
  std::vector<Bytes> window_data;
  // Ids waiting in the window are not in the writer yet, so a repeat must be looked up here too.
  std::unordered_set<Hash, HashHasher> in_window;
  uint64_t window_bytes = 0;
  auto flush = [&]() -> CoreResult<void> {
    if (window.empty()) return {};
    std::vector<PackWriter::Prepared> made(window.size());
    prepare_side_by_side(w.format(), window_data, made);
    for (size_t k = 0; k < window.size(); ++k)
      TROV_TRY(w.add_prepared(objects[window[k]].id, objects[window[k]].kind, window_data[k].size(), made[k]));
    window.clear();
    window_data.clear();
    in_window.clear();
    window_bytes = 0;
    return {};
  };
  std::vector<size_t> todo;
  for (size_t i = 0; i < objects.size(); ++i) {
    if (w.contains(objects[i].id) || in_window.contains(objects[i].id)) continue;
    if (!base_of.contains(i)) {
      window.push_back(i);
      window_data.push_back(TROV_TRY(load(i)));
      in_window.insert(objects[i].id);
      window_bytes += window_data.back().size();
      // Checked after adding, so a window may pass the limit by its last object.
      if (window_bytes >= WINDOW_BYTES) TROV_TRY(flush());
      continue;
    }
    // A delta looks back at entries already written.
    TROV_TRY(flush());
    // The chain of bases not yet written, the object first.
    todo.assign(1, i);
    // The walk ends at an object written whole or at one whose base is already in the pack.
    while (true) {
      auto it = base_of.find(todo.back());
      if (it == base_of.end() || w.contains(objects[it->second].id)) break;
      todo.push_back(it->second);
    }
    // Writes bases first: for A on B on C with none of them written, the order is C, B, A.
    for (size_t k = todo.size(); k-- > 0;) {
      size_t p = todo[k];
      const PackObject& o = objects[p];
      if (w.contains(o.id)) continue;
      Bytes data = TROV_TRY(load(p));
      auto it = base_of.find(p);
      bool written = false;
      if (it != base_of.end() && data.size() <= DELTA_LIMIT) {
        Bytes base = TROV_TRY(load(it->second));
        if (base.size() <= DELTA_LIMIT) {
          Bytes delta = TROV_TRY(gitdelta::make_delta(base, data));
          // The delta must be under half of the uncompressed content: for 1000 bytes, 499 is taken
          // and 500 is not.
          if (delta.size() < data.size() / 2)
            written = TROV_TRY(w.add_delta(o.id, o.kind, data, objects[it->second].id, delta));
        }
      }
      // Also the way out when the object or its base is over the limit. Deltas on this object
      // still work, since they refer to its entry and not to its form.
      if (!written) TROV_TRY(w.add_full(o.id, o.kind, data));
    }
  }
  TROV_TRY(flush());

  // Sorted and without repeats, the same set of hints gives the same content and so the same id.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  if (!kept.empty()) {
    auto [id, content] = encode_hints(kept);
    TROV_TRY(w.add_full(id, KIND_HINTS, content));
  }
  BuiltPack out = std::move(w).finish();
  for (const auto& o : objects)
    if (o.kind < 200) ++out.object_count;
  return out;
}

// ---- readers ----

CoreResult<PackEntry> parse_entry(BytesView e) {
  if (e.empty()) return std::unexpected(corrupt("an empty pack entry"));
  size_t p = 0;
  uint8_t c = uint8_t(e[p++]);
  int type = (c >> 4) & 7;
  if (type != TYPE_BLOB && type != TYPE_OFS_DELTA)
    return std::unexpected(corrupt(fmt::format("pack entry of type {}, not a blob or an offset delta", type)));
  uint64_t size = c & 0x0F;
  int shift = 4;
  while (c & 0x80) {
    if (p >= e.size()) return std::unexpected(corrupt("a truncated pack entry header"));
    // The shift runs 4, 11 and so on up to 53. The next would be 60, where seven more bits no
    // longer fit in 64.
    if (shift > 57) return std::unexpected(corrupt("a pack entry header with a size past 64 bits"));
    c = uint8_t(e[p++]);
    size |= uint64_t(c & 0x7F) << shift;
    shift += 7;
  }
  PackEntry out;
  if (type == TYPE_OFS_DELTA) {
    if (p >= e.size()) return std::unexpected(corrupt("a truncated delta offset"));
    c = uint8_t(e[p++]);
    uint64_t d = c & 0x7F;
    while (c & 0x80) {
      if (p >= e.size()) return std::unexpected(corrupt("a truncated delta offset"));
      if (d > (UINT64_MAX >> 8)) return std::unexpected(corrupt("a delta offset past 64 bits"));
      c = uint8_t(e[p++]);
      // Undoes encode_offset: 0x81 0x2C gives ((1 + 1) << 7) | 44 = 300. The check above keeps the
      // shift from overflowing.
      d = ((d + 1) << 7) | (c & 0x7F);
    }
    out.is_delta = true;
    out.distance = d;
  }

  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::unexpected(with_context("reading a pack entry", corrupt("zlib: cannot start")));
  BytesView in = e.substr(p);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  Bytes& data = out.data;
  data.resize(size_t(std::min<uint64_t>(size, INFLATE_RESERVE_CAP)));
  uint64_t total = 0;
  char scratch[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // Into the buffer up to the header's size, then into scratch just to count.
    if (total < size && total == data.size())
      data.resize(size_t(std::min<uint64_t>(size, std::max<uint64_t>(data.size() * 2, 1 << 16))));
    // An entry of size 0 goes straight to scratch, which still gives zlib room to reach the end of
    // the stream.
    bool into_data = total < size;
    zs.next_out = into_data ? reinterpret_cast<Bytef*>(data.data() + total) : reinterpret_cast<Bytef*>(scratch);
    uInt room = into_data ? uInt(std::min<uint64_t>(data.size() - total, 1u << 30)) : uInt(sizeof scratch);
    zs.avail_out = room;
    rc = inflate(&zs, Z_NO_FLUSH);
    total += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    // With no input left this error means a cut-off stream, and the loop would otherwise spin
    // forever. With input left, the next round offers fresh room.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) rc = Z_DATA_ERROR;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string msg = zs.msg ? zs.msg : (zs.avail_in == 0 ? "unexpected end of stream" : "bad stream");
      inflateEnd(&zs);
      return std::unexpected(with_context("reading a pack entry", corrupt("zlib: " + msg)));
    }
  }
  inflateEnd(&zs);
  // `total` counts the bytes sent to scratch as well, so streams both longer and shorter than the
  // header says are caught.
  if (total != size) return std::unexpected(corrupt(fmt::format("pack entry is {} bytes, its header says {}", total, size)));
  data.resize(size_t(total));
  return out;
}

// For callers with no base at hand: a delta is refused, not returned as if it were content.
CoreResult<Bytes> read_full_entry(BytesView entry) {
  PackEntry e = TROV_TRY(parse_entry(entry));
  if (e.is_delta) return std::unexpected(corrupt("pack entry is a delta"));
  return std::move(e.data);
}

Hash hints_id(BytesView content) { return hash::sha256_prefixed(as_span(HINTS_PREFIX), as_span(content)); }

std::pair<Hash, Bytes> encode_hints(const std::vector<DeltaHint>& hints) {
  Bytes content;
  content.reserve(hints.size() * 64);
  for (const auto& h : hints) {
    append_hash(content, h.id);
    append_hash(content, h.base);
  }
  Hash id = hints_id(content);
  return {id, std::move(content)};
}

CoreResult<std::vector<DeltaHint>> parse_hints(BytesView content) {
  // Each hint is two 32-byte ids, the object and then its base. Empty content is valid and gives
  // an empty list.
  if (content.size() % 64) return std::unexpected(corrupt(fmt::format("delta hints of {} bytes", content.size())));
  std::vector<DeltaHint> out;
  out.reserve(content.size() / 64);
  for (size_t i = 0; i < content.size(); i += 64)
    out.push_back({hash_from(content.data() + i), hash_from(content.data() + i + 32)});
  return out;
}

CoreResult<PackIndex> parse_index(BytesView s) {
  // 52 is the fixed header of 20 bytes plus the checksum of 32, so the reads up to the format byte
  // stay inside.
  if (s.size() < 52 || s.substr(0, 4) != SIDX_MAGIC) return std::unexpected(corrupt("not a pack index (.sidx)"));
  Hash check = hash::sha256(s.substr(0, s.size() - 32));
  if (std::memcmp(check.bytes.data(), s.data() + s.size() - 32, 32) != 0)
    return std::unexpected(corrupt("pack index (.sidx) checksum mismatch"));
  uint8_t format = uint8_t(s[4]);
  if (format != FORMAT_SHA1 && format != FORMAT_SHA256)
    return std::unexpected(corrupt(fmt::format("unknown git object format {}", format)));
  const size_t h = hash_len(format);
  // Checked again because the pack's trailer takes 20 or 32 bytes, which is known only after the
  // format byte.
  if (s.size() < 20 + h + 32) return std::unexpected(corrupt("pack index (.sidx) is shorter than its header"));
  uint32_t n = get_u32(s.data() + 8);
  size_t entry_bytes = s.size() - (20 + h) - 32;
  const size_t width = 45 + h;
  // Multiplied in 64 bits so that a huge count cannot wrap. An exact match also keeps the loop
  // below inside the slice.
  if (entry_bytes != uint64_t(n) * width)
    return std::unexpected(corrupt(fmt::format("pack index (.sidx) has {} bytes of entries for {}", entry_bytes, n)));
  PackIndex out;
  out.format = format;
  out.flavour = uint8_t(s[5]);
  out.pack_length = get_u64(s.data() + 12);
  out.name = to_hex(s.substr(20, h));
  out.entries.reserve(n);
  const char* p = s.data() + 20 + h;
  // The git id that closes each record, from byte 45, is skipped.
  for (uint32_t i = 0; i < n; ++i, p += width)
    out.entries.push_back({hash_from(p), uint8_t(p[32]), get_u64(p + 33), get_u32(p + 41)});
  return out;
}

// Without replaced packs the entry is the bare .sidx; otherwise a magic, a count and the names
// come first. parse_list_entry tells the two apart by the first four bytes.
Bytes encode_list_entry(const std::vector<std::string>& replaced, BytesView sidx) {
  if (replaced.empty()) return Bytes(sidx);
  Bytes out;
  out.reserve(sidx.size() + 65 * replaced.size() + 8);
  out.append(REPACK_MAGIC);
  put_u32(out, uint32_t(replaced.size()));
  for (const auto& name : replaced) {
    // The length has one byte, so the name is cut to 255 bytes to agree with it.
    out.push_back(char(std::min<size_t>(name.size(), 255)));
    out.append(name.substr(0, 255));
  }
  out.append(sidx);
  return out;
}

CoreResult<ListEntry> parse_list_entry(BytesView b) {
  ListEntry out;
  if (b.size() < 4 || b.substr(0, 4) != REPACK_MAGIC) {
    out.index = TROV_TRY(parse_index(b));
    return out;
  }
  if (b.size() < 8) return std::unexpected(corrupt("a truncated repack entry"));
  uint32_t m = get_u32(b.data() + 4);
  size_t p = 8;
  for (uint32_t i = 0; i < m; ++i) {
    if (p >= b.size()) return std::unexpected(corrupt("a truncated repack entry"));
    size_t len = uint8_t(b[p++]);
    // Compares with what remains, since `p` is never past the end and the subtraction cannot wrap.
    if (b.size() - p < len) return std::unexpected(corrupt("a truncated repack entry"));
    BytesView name = b.substr(p, len);
    p += len;
    if (!is_utf8(name)) return std::unexpected(with_context("a pack name", corrupt("invalid UTF-8")));
    out.replaced.emplace_back(name);
  }
  out.index = TROV_TRY(parse_index(b.substr(p)));
  return out;
}

std::string pack_file_key(int64_t project_id, std::string_view name, std::string_view ext) {
  return fmt::format("p/{}/pack/f-{}.{}", project_id, name, ext);
}
std::string pack_list_prefix(int64_t project_id) { return fmt::format("p/{}/packs/", project_id); }
// Padding to 20 digits, enough for a 64-bit number, makes the text order of the keys the numeric
// order: 9 sorts before 10.
std::string pack_list_key(int64_t project_id, uint64_t n) { return fmt::format("p/{}/packs/{:020}", project_id, n); }

}  // namespace trov::pack
