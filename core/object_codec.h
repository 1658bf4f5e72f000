#pragma once

// The low-level codec of the binary object forms (trees, changes, graphs):
// strict unsigned LEB128 varints, counts bounded by the input, 32-byte ids,
// the change table and change references into it. Every read failure is
// Corrupt "not a trov {what}: {detail}".

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/hash.h"

namespace trov::encoding {

// The unread rest of an input and the name of the object being read
// ("tree", "graph", "graph change"). Every read consumes from the front.
struct Cursor {
  BytesView rest;
  const char* what = "";

  size_t left() const { return rest.size(); }
  // Corrupt "not a trov {what}: {detail}".
  CoreError fail(std::string_view detail) const;
};

// A buffer holding `magic`, with room reserved for `extra` more bytes.
Bytes start_object(BytesView magic, size_t extra);

void write_varint(Bytes& out, uint64_t v);
// A varint length, then the bytes.
void write_bytes(Bytes& out, BytesView bytes);
// The 32 raw bytes.
void write_id(Bytes& out, const Hash& id);

// One varint of at most 10 bytes in its shortest form: "truncated",
// "varint overflows", "varint is not in its shortest form".
CoreResult<uint64_t> read_strict_varint(Cursor& c);
// A varint count n; "count is longer than the data" when n exceeds the bytes
// left divided by `min_size` (0 counts as 1). Nothing more is consumed.
CoreResult<uint64_t> read_count(Cursor& c, size_t min_size);
CoreResult<uint8_t> read_byte(Cursor& c);
CoreResult<Hash> read_id(Cursor& c);
// A varint length and that many bytes (borrowed from the input).
CoreResult<BytesView> read_bytes(Cursor& c);
// "trailing bytes" unless the input is used up.
CoreResult<void> expect_end(const Cursor& c);

// The ids a change or graph refers to, ascending, without the zero id, and
// one used flag per entry (set as references name them).
struct ChangeTable {
  std::vector<Hash> ids;
  std::vector<bool> used;
};

// A count, then each 32-byte id in order.
void write_change_table(Bytes& out, const std::vector<Hash>& ids);
// Ids must be non-zero and strictly ascending: "change table is not ascending".
CoreResult<ChangeTable> read_change_table(Cursor& c);
// 0 for the zero id, else 1 + the id's index in `ids` (which must hold it).
void write_change_ref(Bytes& out, const std::vector<Hash>& ids, const Hash& id);
inline void write_id_ref(Bytes& out, const std::vector<Hash>& ids, const Hash& id) { write_change_ref(out, ids, id); }
// Reads a reference: "change index out of range" past the table's end.
CoreResult<Hash> change_at_index(Cursor& c, ChangeTable& table);
// "change table lists an id it does not use" when an entry was never named.
CoreResult<void> check_all_used(const ChangeTable& table, const Cursor& c);
inline CoreResult<void> check_table_used(const ChangeTable& table, const Cursor& c) { return check_all_used(table, c); }

// Varint start, then varint end - start.
void write_range(Bytes& out, uint64_t start, uint64_t end);
// (start, start + length), modulo 2^64.
CoreResult<std::pair<uint64_t, uint64_t>> read_range(Cursor& c);

}  // namespace trov::encoding
