/*
 * Builds the blob and tree operations on get_raw and put, which a concrete store must supply, and
 * implements a store over a hash map. Absence stays a plain empty result in get_raw and becomes an
 * error in the typed getters.
 */
#include "core/store.h"

namespace trov {

CoreResult<Bytes> Store::get_blob(const Hash& id) const {
  auto raw = TROV_TRY(get_raw(id));
  if (!raw) return std::unexpected(CoreError::missing("blob", id));
  return std::move(*raw);
}

CoreResult<Hash> Store::put_blob(BytesView bytes) const { return put(ObjectKind::Blob, bytes); }

CoreResult<Tree> Store::get_tree(const Hash& id) const {
  if (object::is_empty_tree(id)) return Tree{};
  auto raw = TROV_TRY(get_raw(id));
  if (!raw) return std::unexpected(CoreError::missing("tree", id));
  return object::decode_tree(*raw);
}

CoreResult<Hash> Store::put_tree(const Tree& tree) const { return put(ObjectKind::Tree, object::encode_tree(tree)); }

CoreResult<void> Store::prefetch(std::span<const Hash>) const { return {}; }

CoreResult<std::optional<Bytes>> MemoryStore::get_raw(const Hash& id) const {
  auto it = objects_.find(id);
  if (it == objects_.end()) return std::optional<Bytes>();
  // Hands out a copy, so get_blob can move from its result without emptying the stored object.
  return std::optional<Bytes>(it->second);
}

CoreResult<Hash> MemoryStore::put(ObjectKind kind, BytesView bytes) const {
  Hash id = object::hash_object(kind, bytes);
  // try_emplace keeps the existing entry, so putting the same content twice leaves one object.
  objects_.try_emplace(id, bytes);
  return id;
}

CoreResult<void> MemoryStore::put_with_id(ObjectKind, const Hash& id, BytesView bytes) const {
  objects_.try_emplace(id, bytes);
  return {};
}

}  // namespace trov
