#pragma once

#include "core/utf8.h"

// Record codec: the primitives that the binary records (changeset records,
// log records) are built from.
//
// Reading: a RecordReader borrows one record's bytes and carries a label
// ("changeset record", "log record"). Each read_record_* function takes the
// reader, returns the value or a CoreError::Corrupt "<label>: <detail>", and
// on success advances past exactly the bytes it consumed. After a failure
// the reader is not used again.
//
//   varint   unsigned LEB128, at most ten bytes; longer-than-needed forms
//            are accepted, a tenth byte with bit 7 set is "bad varint"
//   count    a varint not larger than the bytes left after it, else
//            "count past the end" (lengths and element counts; checked
//            before anything is allocated)
//   u32      a varint up to 4294967295, else "number out of range"
//   signed   zigzag varint (0, -1, 1, -2 -> 0, 1, 2, 3)
//   bool     one byte 0 or 1, else "bad bool N"
//   bytes    count, then the raw bytes; text is bytes that must be UTF-8
//   hash     32 raw bytes; uuid: 16 raw bytes
//   option   presence byte 0 or 1 (else "bad option N"), then the value
//   list     count, then the elements
//   file ref blob id, flags byte (bit 0 exec, bit 1 link, bit 2 graph id
//            follows; above 7 is "unknown file flags"), graph id
//
// Writing: write_record_* append to a Bytes buffer and cannot fail; varints
// are always written in their shortest form.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/uuid.h"

namespace trov::codec {

class RecordReader {
 public:
  // `label` names the record type in error texts; it must outlive the reader.
  RecordReader(BytesView data, std::string_view label, size_t pos = 0)
      : data_(data), label_(label), pos_(pos > data.size() ? data.size() : pos) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  std::string_view label() const { return label_; }

  // CoreError::Corrupt "<label>: <detail>".
  CoreError fail(std::string_view detail) const;

  // The next n bytes (the caller has checked remaining() >= n); advances.
  BytesView take(size_t n) {
    BytesView v = data_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  uint8_t take_byte() { return static_cast<uint8_t>(data_[pos_++]); }

 private:
  BytesView data_;
  std::string_view label_;
  size_t pos_;
};

// True when the bytes are valid UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
using ::trov::is_utf8;  // core/utf8.h

CoreResult<uint8_t> read_record_u8(RecordReader& r);
CoreResult<uint64_t> read_record_varint(RecordReader& r);
CoreResult<uint64_t> read_record_count(RecordReader& r);
CoreResult<uint32_t> read_record_u32(RecordReader& r);
CoreResult<int64_t> read_record_signed(RecordReader& r);
// Two zigzag varints, the first member first.
CoreResult<std::pair<int64_t, int64_t>> read_record_signed_pair(RecordReader& r);
CoreResult<bool> read_record_bool(RecordReader& r);
CoreResult<Bytes> read_record_bytes(RecordReader& r);
CoreResult<std::string> read_record_text(RecordReader& r);
CoreResult<Hash> read_record_hash(RecordReader& r);
// The 16 raw bytes of a UUID, in the order of its text form.
CoreResult<Uuid> read_record_uuid(RecordReader& r);
CoreResult<FileRef> read_record_file_ref(RecordReader& r);

// Presence byte, then the value read by `read` (a callable taking the
// reader and returning CoreResult<T>).
template <class F>
auto read_record_option(RecordReader& r, F&& read)
    -> CoreResult<std::optional<typename std::invoke_result_t<F&, RecordReader&>::value_type>> {
  using T = typename std::invoke_result_t<F&, RecordReader&>::value_type;
  if (r.at_end()) return std::unexpected(r.fail("truncated"));
  uint8_t b = r.take_byte();
  if (b == 0) return std::optional<T>{};
  if (b != 1) return std::unexpected(r.fail("bad option " + std::to_string(b)));
  auto v = read(r);
  if (!v) return std::unexpected(std::move(v).error());
  return std::optional<T>(std::move(*v));
}

// Room reserved ahead for the elements of a list; longer lists grow as their
// elements are read, so a damaged count costs no more than the elements that
// are really there.
inline constexpr size_t LIST_RESERVE_AHEAD = 4096;

// Count, then that many elements read by `read`. The count is checked
// against the bytes left before any room is reserved, and room is reserved
// only for as many elements as the bytes left can hold when each takes at
// least `smallest` bytes (and at most LIST_RESERVE_AHEAD).
template <class F>
auto read_record_list(RecordReader& r, F&& read, size_t smallest = 1)
    -> CoreResult<std::vector<typename std::invoke_result_t<F&, RecordReader&>::value_type>> {
  using T = typename std::invoke_result_t<F&, RecordReader&>::value_type;
  auto n = read_record_count(r);
  if (!n) return std::unexpected(std::move(n).error());
  std::vector<T> out;
  const uint64_t fits = r.remaining() / (smallest ? smallest : 1);
  out.reserve(static_cast<size_t>(std::min<uint64_t>({*n, fits, LIST_RESERVE_AHEAD})));
  for (uint64_t i = 0; i < *n; ++i) {
    auto v = read(r);
    if (!v) return std::unexpected(std::move(v).error());
    out.push_back(std::move(*v));
  }
  return out;
}

void write_record_u8(Bytes& out, uint8_t v);
void write_record_varint(Bytes& out, uint64_t v);
void write_record_signed(Bytes& out, int64_t v);
void write_record_signed_pair(Bytes& out, int64_t first, int64_t second);
void write_record_bool(Bytes& out, bool v);
void write_record_bytes(Bytes& out, BytesView v);
void write_record_text(Bytes& out, std::string_view v);
void write_record_hash(Bytes& out, const Hash& h);
void write_record_uuid(Bytes& out, const Uuid& u);
void write_record_file_ref(Bytes& out, const FileRef& f);

template <class T, class F>
void write_record_option(Bytes& out, const std::optional<T>& v, F&& write) {
  if (!v) {
    out.push_back('\0');
    return;
  }
  out.push_back('\1');
  write(out, *v);
}

template <class T, class F>
void write_record_list(Bytes& out, const std::vector<T>& v, F&& write) {
  write_record_varint(out, v.size());
  for (const T& e : v) write(out, e);
}

// Zigzag mapping of a signed number to the unsigned varint value, and back.
inline uint64_t zigzag_encode(int64_t n) {
  return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
}
inline int64_t zigzag_decode(uint64_t v) {
  return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
}

}  // namespace trov::codec
