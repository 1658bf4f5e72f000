#pragma once

// Object kinds and object ids.

#include <cstdint>

#include "core/bytes.h"
#include "core/error.h"
#include "core/hash.h"

namespace trov {

// The kind of a content-addressed object. The byte value is also the kind
// field of object frames and of stored object rows.
enum class ObjectKind : uint8_t { Blob = 1, Tree = 2, Change = 3, Graph = 4 };

namespace object {

// The bytes hashed before an object's own bytes: none for a blob, the kind's
// name and one zero byte otherwise ("trov-tree\0" and so on).
BytesView kind_prefix(ObjectKind kind);

// The id of an object: SHA-256 over the kind's prefix then the bytes, streamed.
Hash hash_object(ObjectKind kind, BytesView bytes);

// 1 to 4 give the kinds; any other byte is Corrupt "unknown object kind N".
CoreResult<ObjectKind> kind_from_byte(uint8_t byte);

}  // namespace object
}  // namespace trov
