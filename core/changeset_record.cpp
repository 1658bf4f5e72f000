/*
 * Packs a changeset's file changes and conflicts into one binary record, reads it back, and
 * derives an id from the record's bytes. After the magic come two counted lists, changes and then
 * conflicts. A flags byte in front of each change tells which optional fields follow, so reader
 * and writer must handle those fields in the same order.
 */
#include "core/changeset_record.h"

#include "core/codec.h"

namespace trov::codec {

namespace {

constexpr const char* LABEL = "changeset record";

enum : uint8_t { HAS_OLD = 1, HAS_NEW = 2, HAS_RENAMED_FROM = 4, HAS_OPS = 8 };

// The fewest bytes each element can take: an id; a change's flags and empty
// path; a conflict's empty path, reason and list.
constexpr size_t SMALLEST_ID = 32, SMALLEST_CHANGE = 2, SMALLEST_CONFLICT = 3;

void write_ids(Bytes& out, const std::vector<Hash>& ids) { write_record_list(out, ids, write_record_hash); }

CoreResult<FileChange> read_change(RecordReader& r) {
  // The end is tested here, before take_byte needs a byte to take.
  if (r.at_end()) return std::unexpected(r.fail("truncated"));
  uint8_t flags = r.take_byte();
  // 15 is all four flags together; a higher value would announce fields this reader cannot skip.
  if (flags > 15) return std::unexpected(r.fail("unknown change flags"));
  FileChange c;
  c.path = TROV_TRY(read_record_text(r));
  if (flags & HAS_OLD) c.old = TROV_TRY(read_record_file_ref(r));
  if (flags & HAS_NEW) c.new_ = TROV_TRY(read_record_file_ref(r));
  if (flags & HAS_RENAMED_FROM) c.renamed_from = TROV_TRY(read_record_text(r));
  if (flags & HAS_OPS) c.ops = TROV_TRY(read_record_list(r, read_record_hash, SMALLEST_ID));
  return c;
}

CoreResult<Conflict> read_conflict(RecordReader& r) {
  Conflict c;
  c.path = TROV_TRY(read_record_text(r));
  c.reason = TROV_TRY(read_record_text(r));
  c.theirs = TROV_TRY(read_record_list(r, read_record_hash, SMALLEST_ID));
  return c;
}

}  // namespace

Bytes encode_changeset_record(const std::vector<FileChange>& changes, const std::vector<Conflict>& conflicts) {
  Bytes out;
  out.reserve(16 + 120 * changes.size());
  out.append(CHANGESET_RECORD_MAGIC);
  write_record_varint(out, changes.size());
  for (const FileChange& c : changes) {
    // A modified file with recorded ops gets 1 + 2 + 8 = 11. An empty ops list clears its flag and
    // writes nothing, and it reads back as empty because the field keeps its default.
    uint8_t flags = (c.old ? HAS_OLD : 0) | (c.new_ ? HAS_NEW : 0) | (c.renamed_from ? HAS_RENAMED_FROM : 0) |
                    (c.ops.empty() ? 0 : HAS_OPS);
    write_record_u8(out, flags);
    write_record_text(out, c.path);
    if (c.old) write_record_file_ref(out, *c.old);
    if (c.new_) write_record_file_ref(out, *c.new_);
    if (c.renamed_from) write_record_text(out, *c.renamed_from);
    if (!c.ops.empty()) write_ids(out, c.ops);
  }
  write_record_varint(out, conflicts.size());
  for (const Conflict& c : conflicts) {
    write_record_text(out, c.path);
    write_record_text(out, c.reason);
    write_ids(out, c.theirs);
  }
  return out;
}

Bytes ChangesetRecord::encode() const { return encode_changeset_record(changes, conflicts); }

CoreResult<ChangesetRecord> decode_changeset_record(BytesView bytes) {
  RecordReader r(bytes, LABEL);
  // The length is tested first so that the take below has the full magic to consume.
  if (bytes.size() < CHANGESET_RECORD_MAGIC.size()) return std::unexpected(r.fail("truncated"));
  if (bytes.substr(0, CHANGESET_RECORD_MAGIC.size()) != CHANGESET_RECORD_MAGIC)
    return std::unexpected(r.fail("not a changeset record"));
  r.take(CHANGESET_RECORD_MAGIC.size());
  ChangesetRecord rec;
  rec.changes = TROV_TRY(read_record_list(r, read_change, SMALLEST_CHANGE));
  rec.conflicts = TROV_TRY(read_record_list(r, read_conflict, SMALLEST_CONFLICT));
  // Refusing leftover bytes means that a valid record cannot be extended and still decode.
  if (!r.at_end()) return std::unexpected(r.fail("trailing bytes"));
  return rec;
}

// The prefix keeps record ids apart from a plain SHA-256 of the same bytes; changing it, or
// dropping its zero byte, would change every id.
Hash record_id(BytesView bytes) {
  static constexpr char prefix[] = "trov-record";  // with its terminating zero: 12 bytes
  return hash::sha256_prefixed(as_span(BytesView(prefix, sizeof prefix)), as_span(bytes));
}

}  // namespace trov::codec
