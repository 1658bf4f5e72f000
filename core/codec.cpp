/*
 * Turns record fields into bytes and back, one reader function for each kind of value and a writer
 * to match. The readers share one RecordReader, whose position moves forward as they take bytes,
 * so fields must be read in exactly the order they were written. Every read that can run short
 * checks the bytes left before it takes them, because the reader's take calls check nothing
 * themselves. Larger values are built from smaller ones: counts, signed numbers and lengths all
 * pass through the varint functions.
 */
#include "core/codec.h"

#include <cstring>

#include "core/object_codec.h"

namespace trov::codec {

CoreError RecordReader::fail(std::string_view detail) const {
  std::string text(label_);
  text += ": ";
  text += detail;
  return CoreError::corrupt(std::move(text));
}



CoreResult<uint8_t> read_record_u8(RecordReader& r) {
  if (r.at_end()) return std::unexpected(r.fail("truncated"));
  return r.take_byte();
}

// Seven bits per byte, lowest group first: AC 02 gives 0x2C, then 2 << 7, so 44 + 256 = 300.
CoreResult<uint64_t> read_record_varint(RecordReader& r) {
  uint64_t value = 0;
  unsigned shift = 0;
  for (int i = 0; i < 9; ++i) {
    if (r.at_end()) return std::unexpected(r.fail("truncated"));
    uint8_t b = r.take_byte();
    value |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return value;
    shift += 7;
  }
  // Nine bytes have filled bits 0 to 62, so a tenth can supply only bit 63.
  if (r.at_end()) return std::unexpected(r.fail("truncated"));
  uint8_t b = r.take_byte();
  if (b & 0x80) return std::unexpected(r.fail("bad varint"));
  return value | (static_cast<uint64_t>(b & 1) << 63);
}

CoreResult<uint64_t> read_record_count(RecordReader& r) {
  uint64_t n = TROV_TRY(read_record_varint(r));
  // This bound is what lets callers pass n straight to take() and narrow it to size_t without
  // loss.
  if (n > r.remaining()) return std::unexpected(r.fail("count past the end"));
  return n;
}

CoreResult<uint32_t> read_record_u32(RecordReader& r) {
  uint64_t v = TROV_TRY(read_record_varint(r));
  if (v > 0xFFFFFFFFull) return std::unexpected(r.fail("number out of range"));
  return static_cast<uint32_t>(v);
}

CoreResult<int64_t> read_record_signed(RecordReader& r) {
  uint64_t v = TROV_TRY(read_record_varint(r));
  return zigzag_decode(v);
}

CoreResult<std::pair<int64_t, int64_t>> read_record_signed_pair(RecordReader& r) {
  int64_t a = TROV_TRY(read_record_signed(r));
  // Separate statements fix the order of the two reads; calls within one argument list could run
  // in either order.
  int64_t b = TROV_TRY(read_record_signed(r));
  return std::pair{a, b};
}

CoreResult<bool> read_record_bool(RecordReader& r) {
  if (r.at_end()) return std::unexpected(r.fail("truncated"));
  uint8_t b = r.take_byte();
  if (b > 1) return std::unexpected(r.fail("bad bool " + std::to_string(b)));
  return b == 1;
}

CoreResult<Bytes> read_record_bytes(RecordReader& r) {
  uint64_t n = TROV_TRY(read_record_count(r));
  return Bytes(r.take(static_cast<size_t>(n)));
}

CoreResult<std::string> read_record_text(RecordReader& r) {
  uint64_t n = TROV_TRY(read_record_count(r));
  BytesView v = r.take(static_cast<size_t>(n));
  if (!is_utf8(v)) return std::unexpected(r.fail("not UTF-8"));
  // The view points into the borrowed record, so the text is copied to outlive it.
  return std::string(v);
}

CoreResult<Hash> read_record_hash(RecordReader& r) {
  // Checked first because take() near the end would give a shorter view, and memcpy would read
  // past it.
  if (r.remaining() < 32) return std::unexpected(r.fail("truncated"));
  Hash h;
  std::memcpy(h.bytes.data(), r.take(32).data(), 32);
  return h;
}

CoreResult<Uuid> read_record_uuid(RecordReader& r) {
  if (r.remaining() < 16) return std::unexpected(r.fail("truncated"));
  Uuid u;
  std::memcpy(u.bytes.data(), r.take(16).data(), 16);
  return u;
}

CoreResult<FileRef> read_record_file_ref(RecordReader& r) {
  FileRef f;
  f.blob = TROV_TRY(read_record_hash(r));
  if (r.at_end()) return std::unexpected(r.fail("truncated"));
  uint8_t flags = r.take_byte();
  if (flags > 7) return std::unexpected(r.fail("unknown file flags"));
  f.exec = flags & 1;
  f.link = flags & 2;
  // The graph id takes bytes only when bit 2 is set: flags 5 (exec and graph) make a reference of
  // 65 bytes, flags 1 one of 33.
  if (flags & 4) f.graph = TROV_TRY(read_record_hash(r));
  return f;
}

void write_record_u8(Bytes& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

// The shortest LEB128 form, the same bytes as the object encodings write.
void write_record_varint(Bytes& out, uint64_t v) { encoding::write_varint(out, v); }

void write_record_signed(Bytes& out, int64_t v) { write_record_varint(out, zigzag_encode(v)); }

void write_record_signed_pair(Bytes& out, int64_t first, int64_t second) {
  write_record_signed(out, first);
  write_record_signed(out, second);
}

void write_record_bool(Bytes& out, bool v) { out.push_back(v ? '\1' : '\0'); }

void write_record_bytes(Bytes& out, BytesView v) {
  write_record_varint(out, v.size());
  out.append(v);
}

// UTF-8 is not checked here, yet read_record_text refuses anything else, so the caller must pass
// valid text.
void write_record_text(Bytes& out, std::string_view v) { write_record_bytes(out, v); }

void write_record_hash(Bytes& out, const Hash& h) {
  // No length is written, since the reader expects exactly 32 bytes.
  out.append(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size());
}

void write_record_uuid(Bytes& out, const Uuid& u) {
  out.append(reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size());
}

void write_record_file_ref(Bytes& out, const FileRef& f) {
  write_record_hash(out, f.blob);
  // These bits must stay in step with read_record_file_ref.
  uint8_t flags = (f.exec ? 1 : 0) | (f.link ? 2 : 0) | (f.graph ? 4 : 0);
  out.push_back(static_cast<char>(flags));
  if (f.graph) write_record_hash(out, *f.graph);
}

}  // namespace trov::codec
