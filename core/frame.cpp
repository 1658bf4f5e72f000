/*
 * Writes objects as back-to-back frames and reads such a stream back, writer and reader sharing
 * one fixed 41-byte header layout. Reading moves a single position through the stream and returns
 * at the first bad frame, dropping the frames collected before it. An empty stream gives an empty
 * list.
 */
#include "core/frame.h"

#include <cstring>

namespace trov::object {

void write_frame_header(Bytes& out, ObjectKind kind, const Hash& id, uint64_t length) {
  out.push_back(static_cast<char>(kind));
  out.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  // Most significant byte first: a length of 300 ends in the bytes 01 2C.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
}

void write_frame(Bytes& out, ObjectKind kind, const Hash& id, BytesView data) {
  out.reserve(out.size() + FRAME_HEADER_SIZE + data.size());
  write_frame_header(out, kind, id, data.size());
  out.append(data);
}

CoreResult<std::vector<ObjectFrame>> read_frames(BytesView stream) {
  std::vector<ObjectFrame> frames;
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t left = stream.size() - pos;
    if (left < FRAME_HEADER_SIZE) return std::unexpected(CoreError::corrupt("truncated object frame"));
    const char* p = stream.data() + pos;
    ObjectKind kind = TROV_TRY(kind_from_byte(static_cast<uint8_t>(p[0])));
    Hash id;
    std::memcpy(id.bytes.data(), p + 1, 32);
    uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<uint8_t>(p[33 + i]);
    pos += FRAME_HEADER_SIZE;
    // Compared with what is left instead of added to pos, since a sum with a huge n could wrap
    // round.
    if (n > stream.size() - pos) return std::unexpected(CoreError::corrupt("truncated object data"));
    BytesView data = stream.substr(pos, static_cast<size_t>(n));
    if (hash_object(kind, data) != id)
      return std::unexpected(CoreError::corrupt("object " + hash::short_hex(id) + " does not match its hash"));
    frames.push_back(ObjectFrame{kind, id, Bytes(data)});
    pos += static_cast<size_t>(n);
  }
  return frames;
}

}  // namespace trov::object
