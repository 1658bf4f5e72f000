#pragma once

// The object frame stream: objects travelling between client and server as
// frames back to back, each kind (1 byte), id (32 bytes), length (8 bytes,
// big-endian) and the object's bytes. The reader proves every object against
// its id and accepts a stream whole or not at all.

#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/object.h"

namespace trov::object {

inline constexpr size_t FRAME_HEADER_SIZE = 41;

struct ObjectFrame {
  ObjectKind kind;
  Hash id;
  Bytes data;
  bool operator==(const ObjectFrame&) const = default;
};

// Appends one frame. The id is the caller's to get right.
void write_frame(Bytes& out, ObjectKind kind, const Hash& id, BytesView data);
// Appends only the 41 bytes before a frame's data of `length` bytes.
void write_frame_header(Bytes& out, ObjectKind kind, const Hash& id, uint64_t length);

// Splits a stream into frames and checks each object's id. Fails with
// Corrupt "truncated object frame", "unknown object kind N",
// "truncated object data" or "object <short id> does not match its hash".
CoreResult<std::vector<ObjectFrame>> read_frames(BytesView stream);

}  // namespace trov::object
