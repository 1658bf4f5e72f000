/*
 * Builds and applies binary deltas between two byte strings. encode indexes the base in 16-byte
 * blocks, moves through the target from front to back looking for the longest match, and writes
 * matches as copies and the bytes between them as inserts. apply runs the instructions in order
 * and checks each one against the base and the declared result size before it adds bytes. Both
 * sides rely on the same header: base size first, then target size.
 */
#include "core/git_delta.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace trov::gitdelta {

namespace {

// Both the spacing of the indexed base blocks and the shortest match that becomes a copy.
constexpr size_t BLOCK = 16;
// Bounds the work per target position when the base repeats one block many times.
constexpr size_t MAX_CANDIDATES = 8;
// An insert's opcode is its length, and apply takes any opcode with the top bit set for a copy, so
// 127 is the most it can say.
constexpr size_t MAX_INSERT = 127;
constexpr uint64_t MAX_COPY = 0xFFFFFF;
// Room reserved up front for a result; a larger one grows as it is built, so
// a header that claims an absurd size costs nothing until bytes arrive.
constexpr uint64_t RESERVE_CAP = 1 << 24;

CoreError corrupt(const char* text) { return CoreError::corrupt(text); }

// Seven bits at a time, lowest first, with the top bit set on all but the last byte: 300 becomes
// AC 02.
void write_size(Bytes& out, uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (n & 0x7F)));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

uint64_t load_le64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// Reads exactly 16 bytes. Without the rotation, every block made of two equal halves would get the
// key zero. Different blocks may still share a key, so encode compares the bytes themselves.
uint64_t block_key(const char* p) {
  uint64_t w0 = load_le64(p);
  uint64_t w1 = load_le64(p + 8);
  uint64_t rot = (w1 << 29) | (w1 >> 35);
  return (w0 ^ rot) * 0x9E3779B97F4A7C15ull;
}

// Splits long runs: 300 literal bytes go out as 127, 127 and 46. An empty run writes nothing, so
// the reserved opcode 0 is not produced here.
void emit_inserts(Bytes& out, BytesView lit) {
  while (!lit.empty()) {
    size_t n = std::min(lit.size(), MAX_INSERT);
    out.push_back(static_cast<char>(n));
    out.append(lit.substr(0, n));
    lit.remove_prefix(n);
  }
}

// Zero bytes of offset and size are left out, and the opcode's low seven bits tell which ones
// follow. Offset 0x1200 with size 0x10 becomes 92 12 10.
void emit_copy(Bytes& out, uint64_t offset, uint64_t size) {
  uint8_t op = 0x80;
  char args[7];
  int n = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t b = static_cast<uint8_t>(offset >> (8 * i));
    if (b) {
      op |= static_cast<uint8_t>(1 << i);
      args[n++] = static_cast<char>(b);
    }
  }
  for (int i = 0; i < 3; ++i) {
    uint8_t b = static_cast<uint8_t>(size >> (8 * i));
    if (b) {
      op |= static_cast<uint8_t>(0x10 << i);
      args[n++] = static_cast<char>(b);
    }
  }
  out.push_back(static_cast<char>(op));
  out.append(args, static_cast<size_t>(n));
}

}  // namespace

CoreResult<uint64_t> read_size(BytesView delta, size_t& pos) {
  uint64_t v = 0;
  for (int i = 0;; ++i) {
    if (pos >= delta.size()) return std::unexpected(corrupt("a truncated delta header"));
    // Nine bytes carry 63 bits, so the shift below stays at 56 or less.
    if (i == 9) return std::unexpected(corrupt("a delta header size is too large"));
    uint8_t b = static_cast<uint8_t>(delta[pos++]);
    v |= uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) return v;
  }
}

CoreResult<Bytes> apply(BytesView base, BytesView delta) {
  size_t pos = 0;
  uint64_t base_size = TROV_TRY(read_size(delta, pos));
  if (base_size != base.size()) return std::unexpected(corrupt("a delta for a base of another size"));
  uint64_t target_size = TROV_TRY(read_size(delta, pos));
  Bytes out;
  out.reserve(static_cast<size_t>(std::min(target_size, RESERVE_CAP)));
  while (pos < delta.size()) {
    uint8_t op = static_cast<uint8_t>(delta[pos++]);
    if (op & 0x80) {
      uint64_t offset = 0, size = 0;
      for (int i = 0; i < 4; ++i) {
        if (!(op & (1 << i))) continue;
        if (pos >= delta.size()) return std::unexpected(corrupt("a truncated delta copy"));
        offset |= uint64_t{static_cast<uint8_t>(delta[pos++])} << (8 * i);
      }
      for (int i = 0; i < 3; ++i) {
        if (!(op & (0x10 << i))) continue;
        if (pos >= delta.size()) return std::unexpected(corrupt("a truncated delta copy"));
        size |= uint64_t{static_cast<uint8_t>(delta[pos++])} << (8 * i);
      }
      // A copy with no size bytes stands for 65536 bytes, not for an empty copy.
      if (size == 0) size = 0x10000;
      // The offset has at most 32 bits and the size 24, so the 64-bit sum cannot wrap.
      if (offset + size > base.size()) return std::unexpected(corrupt("a delta copies past its base"));
      if (out.size() + size > target_size) return std::unexpected(corrupt("a delta builds more than its header says"));
      out.append(base.substr(static_cast<size_t>(offset), static_cast<size_t>(size)));
    } else if (op != 0) {
      if (delta.size() - pos < op) return std::unexpected(corrupt("a truncated delta insert"));
      if (out.size() + op > target_size) return std::unexpected(corrupt("a delta builds more than its header says"));
      out.append(delta.substr(pos, op));
      pos += op;
    } else {
      return std::unexpected(corrupt("a delta with a reserved instruction"));
    }
  }
  if (out.size() != target_size)
    return std::unexpected(CoreError::corrupt("a delta builds " + std::to_string(out.size()) + " bytes, its header says " +
                                              std::to_string(target_size)));
  return out;
}

CoreResult<Bytes> encode(BytesView base, BytesView target) {
  if (base.size() > 0xFFFFFFFFull) return std::unexpected(CoreError::invalid("a delta base over 4 GiB"));
  Bytes out;
  out.reserve(target.size() / 4 + 16);
  write_size(out, base.size());
  write_size(out, target.size());

  // Block index of the base: key -> up to eight block offsets, ascending.
  std::unordered_map<uint64_t, std::vector<uint32_t>> index;
  index.reserve(base.size() / BLOCK);
  // Only whole blocks at multiples of 16 are indexed, while the target is tried at any byte
  // position. A shared run of 31 bytes is sure to contain one whole base block, wherever it
  // starts.
  for (size_t off = 0; off + BLOCK <= base.size(); off += BLOCK) {
    auto& list = index[block_key(base.data() + off)];
    if (list.size() < MAX_CANDIDATES) list.push_back(static_cast<uint32_t>(off));
  }

  size_t lit_start = 0;  // pending literals are target[lit_start, pos)
  size_t pos = 0;
  while (pos < target.size()) {
    size_t best_len = 0, best_off = 0;
    if (target.size() - pos >= BLOCK && !index.empty()) {
      auto it = index.find(block_key(target.data() + pos));
      if (it != index.end()) {
        for (uint32_t off : it->second) {
          size_t limit = std::min(base.size() - off, target.size() - pos);
          size_t n = 0;
          while (n < limit && base[off + n] == target[pos + n]) ++n;
          // Strictly greater, so among equally long matches the lowest base offset wins.
          if (n > best_len) {
            best_len = n;
            best_off = off;
          }
        }
      }
    }
    // Also catches blocks that share a key but differ in their bytes. The byte at pos then joins
    // the pending literals.
    if (best_len < BLOCK) {
      ++pos;
      continue;
    }
    // Extend the match backwards over pending literals.
    size_t start = pos, boff = best_off, len = best_len;
    // Stopping at lit_start keeps the match out of target bytes that have already been written.
    while (start > lit_start && boff > 0 && base[boff - 1] == target[start - 1]) {
      --start;
      --boff;
      ++len;
    }
    emit_inserts(out, target.substr(lit_start, start - lit_start));
    for (uint64_t done = 0; done < len;) {
      uint64_t n = std::min<uint64_t>(len - done, MAX_COPY);
      emit_copy(out, boff + done, n);
      done += n;
    }
    // Advances by the forward length only, because the bytes gained backwards lie before pos.
    pos += best_len;
    lit_start = pos;
  }
  emit_inserts(out, target.substr(lit_start));
  return out;
}

}  // namespace trov::gitdelta
