/*
 * Writes and reads the building blocks of binary objects, refusing input that spells a value in a
 * second way, such as a padded varint or an unsorted table. Readers share one Cursor, take bytes
 * from its front and stop at the first error. Ids are stored once in a sorted table and then named
 * by index: read_change_table comes first, change_at_index marks entries as used, and
 * check_all_used makes sense only after the last reference.
 */
#include "core/object_codec.h"

#include <algorithm>

#include <fmt/format.h>

namespace trov::encoding {

CoreError Cursor::fail(std::string_view detail) const {
  return CoreError::corrupt(fmt::format("not a trov {}: {}", what, detail));
}

Bytes start_object(BytesView magic, size_t extra) {
  Bytes out;
  out.reserve(magic.size() + extra);
  out.append(magic);
  return out;
}

void write_varint(Bytes& out, uint64_t v) {
  // Seven bits a byte, lowest first, the high bit meaning that more follow: 300 becomes 0xAC 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void write_bytes(Bytes& out, BytesView bytes) {
  write_varint(out, bytes.size());
  out.append(bytes);
}

void write_id(Bytes& out, const Hash& id) { out.append(reinterpret_cast<const char*>(id.bytes.data()), 32); }

CoreResult<uint64_t> read_strict_varint(Cursor& c) {
  uint64_t value = 0;
  for (size_t i = 0;; ++i) {
    if (i >= c.rest.size()) return std::unexpected(c.fail("truncated"));
    uint8_t b = static_cast<uint8_t>(c.rest[i]);
    // Nine bytes hold 63 bits, so the tenth may add just one. This also ends the loop, as a byte
    // of 0 or 1 has no continuation bit.
    if (i == 9 && b > 1) return std::unexpected(c.fail("varint overflows"));
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      // A closing zero byte adds nothing: 0x80 0x00 would be a second spelling of 0.
      if (i > 0 && b == 0) return std::unexpected(c.fail("varint is not in its shortest form"));
      c.rest.remove_prefix(i + 1);
      return value;
    }
  }
}

CoreResult<uint64_t> read_count(Cursor& c, size_t min_size) {
  uint64_t n = TROV_TRY(read_strict_varint(c));
  // Bounds what callers reserve: 64 bytes left and min_size 32 allow at most 2. Dividing avoids
  // the overflow that n * min_size could have.
  if (n > c.rest.size() / (min_size == 0 ? 1 : min_size)) return std::unexpected(c.fail("count is longer than the data"));
  return n;
}

CoreResult<uint8_t> read_byte(Cursor& c) {
  if (c.rest.empty()) return std::unexpected(c.fail("truncated"));
  uint8_t b = static_cast<uint8_t>(c.rest[0]);
  c.rest.remove_prefix(1);
  return b;
}

CoreResult<Hash> read_id(Cursor& c) {
  if (c.rest.size() < 32) return std::unexpected(c.fail("truncated"));
  Hash h;
  std::copy_n(reinterpret_cast<const uint8_t*>(c.rest.data()), 32, h.bytes.begin());
  c.rest.remove_prefix(32);
  return h;
}

CoreResult<BytesView> read_bytes(Cursor& c) {
  // A minimum of 1 ensures that n bytes are really there.
  uint64_t n = TROV_TRY(read_count(c, 1));
  BytesView out = c.rest.substr(0, n);
  c.rest.remove_prefix(n);
  return out;
}

CoreResult<void> expect_end(const Cursor& c) {
  if (!c.rest.empty()) return std::unexpected(c.fail("trailing bytes"));
  return {};
}

void write_change_table(Bytes& out, const std::vector<Hash>& ids) {
  write_varint(out, ids.size());
  for (const auto& id : ids) write_id(out, id);
}

CoreResult<ChangeTable> read_change_table(Cursor& c) {
  uint64_t n = TROV_TRY(read_count(c, 32));
  ChangeTable t;
  t.ids.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    Hash h = TROV_TRY(read_id(c));
    // Strict order rules out duplicates, and zero is refused because reference 0 already stands
    // for it.
    if (h.is_zero() || (!t.ids.empty() && !(t.ids.back() < h)))
      return std::unexpected(c.fail("change table is not ascending"));
    t.ids.push_back(h);
  }
  t.used.assign(n, false);
  return t;
}

void write_change_ref(Bytes& out, const std::vector<Hash>& ids, const Hash& id) {
  if (id.is_zero()) {
    write_varint(out, 0);
    return;
  }
  // The binary search needs `ids` ascending and holding `id`; otherwise the index would name
  // another entry or none.
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  write_varint(out, static_cast<uint64_t>(it - ids.begin()) + 1);
}

CoreResult<Hash> change_at_index(Cursor& c, ChangeTable& table) {
  uint64_t k = TROV_TRY(read_strict_varint(c));
  if (k == 0) return Hash{};
  if (k - 1 >= table.ids.size()) return std::unexpected(c.fail("change index out of range"));
  // Recorded for check_all_used; reference 0 marks nothing.
  table.used[k - 1] = true;
  return table.ids[k - 1];
}

CoreResult<void> check_all_used(const ChangeTable& table, const Cursor& c) {
  if (std::find(table.used.begin(), table.used.end(), false) != table.used.end())
    return std::unexpected(c.fail("change table lists an id it does not use"));
  return {};
}

void write_range(Bytes& out, uint64_t start, uint64_t end) {
  write_varint(out, start);
  // An end below start wraps here and wraps back in read_range.
  write_varint(out, end - start);
}

CoreResult<std::pair<uint64_t, uint64_t>> read_range(Cursor& c) {
  uint64_t start = TROV_TRY(read_strict_varint(c));
  uint64_t len = TROV_TRY(read_strict_varint(c));
  return std::pair<uint64_t, uint64_t>{start, start + len};
}

}  // namespace trov::encoding
