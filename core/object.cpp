/*
 * Keeps ids of different kinds apart by hashing a prefix naming the kind before the bytes, so the
 * same bytes get different input as a tree and as a change.
 */
#include "core/object.h"

#include <string>

namespace trov::object {

BytesView kind_prefix(ObjectKind kind) {
  using namespace std::string_view_literals;
  switch (kind) {
    case ObjectKind::Blob: return {};
    // The sv suffix keeps the written zero byte, making 10 bytes here; a conversion from a plain C
    // string would stop before it.
    case ObjectKind::Tree: return "trov-tree\0"sv;
    case ObjectKind::Change: return "trov-change\0"sv;
    case ObjectKind::Graph: return "trov-graph\0"sv;
  }
  return {};
}

Hash hash_object(ObjectKind kind, BytesView bytes) {
  if (kind == ObjectKind::Blob) return hash::blob_id(bytes);
  return hash::sha256_prefixed(as_span(kind_prefix(kind)), as_span(bytes));
}

CoreResult<ObjectKind> kind_from_byte(uint8_t byte) {
  // The range is checked before the cast, so no value outside the enum gets out.
  if (byte >= 1 && byte <= 4) return static_cast<ObjectKind>(byte);
  return std::unexpected(CoreError::corrupt("unknown object kind " + std::to_string(byte)));
}

}  // namespace trov::object
