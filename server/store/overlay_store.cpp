/*
 * Serves reads from a map in memory and passes misses to the store beneath. Changes and graphs
 * held here are decoded with this store as their source, so what they refer to is also looked up
 * in both levels.
 */
#include "server/store/overlay_store.h"

#include "core/change_encoding.h"
#include "core/graph.h"
#include "core/graph_delta.h"
#include "core/object.h"

namespace trov::store {

// The pointer stays valid while the overlay lives: entries are never erased, and rehashing does
// not move them.
const Bytes* OverlayStore::held(const Hash& id) const {
  auto it = objects_.find(id);
  return it == objects_.end() ? nullptr : &it->second;
}

CoreResult<std::optional<Bytes>> OverlayStore::get_raw(const Hash& id) const {
  if (const Bytes* b = held(id)) return std::optional<Bytes>(*b);
  return inner_.get_raw(id);
}

CoreResult<Hash> OverlayStore::put(ObjectKind kind, BytesView bytes) const {
  const Hash id = object::hash_object(kind, bytes);
  objects_.try_emplace(id, Bytes(bytes));
  return id;
}

// The kind is dropped, since the map keeps bytes only; the first bytes stored under an id stay.
CoreResult<void> OverlayStore::put_with_id(ObjectKind, const Hash& id, BytesView bytes) const {
  objects_.try_emplace(id, Bytes(bytes));
  return {};
}

CoreResult<Tree> OverlayStore::get_tree(const Hash& id) const {
  if (const Bytes* b = held(id)) return object::decode_tree(*b);
  return inner_.get_tree(id);
}

CoreResult<std::shared_ptr<const Change>> OverlayStore::get_change(const Hash& id) const {
  const Bytes* b = held(id);
  if (!b) return inner_.get_change(id);
  Change c = TROV_TRY(encoding::decode_stored_change(*b, *this));
  return std::make_shared<const Change>(std::move(c));
}

CoreResult<Graph> OverlayStore::get_graph(const Hash& id) const {
  const Bytes* b = held(id);
  if (!b) return inner_.get_graph(id);
  // The chain is followed through this store: bases in the map first, then
  // below, with graphs the store beneath already holds decoded as a start.
  return graph::resolve_graph_bytes(*this, id, Bytes(*b));
}

// Succeeds without loading anything; later reads fetch what they need.
CoreResult<void> OverlayStore::prefetch(std::span<const Hash>) const { return {}; }

std::optional<Graph> OverlayStore::cached_graph(const Hash& id) const { return inner_.cached_graph(id); }

}  // namespace trov::store
