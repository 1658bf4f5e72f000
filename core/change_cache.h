#pragma once

// Decoded changes by id over a store, handed out shared and read-only. Every
// rendering reads piece bytes through it. Used by one thread at a time.

#include <unordered_map>

#include "core/bytes.h"
#include "core/error.h"
#include "core/graph.h"
#include "core/hash.h"

namespace trov {

class Store;

class ChangeCache {
 public:
  // The cache refers to `store`, which must outlive it.
  explicit ChangeCache(const Store& store) : store_(&store) {}

  // The decoded change, from the cache or else through the store's
  // get_change; nothing is remembered on failure.
  CoreResult<ChangePtr> get(const Hash& id) const;

  // Bytes [start, end) of the content of change `v.change`; none for the
  // root; Corrupt "graph change {} is shorter than {}" past its content.
  CoreResult<Bytes> bytes_of(const Vertex& v) const;

  const Store& store() const { return *store_; }

  // Holds `change` as `id` without asking the store: a change not stored
  // yet, read by a rendering that tries it out.
  void hold(const Hash& id, ChangePtr change) { map_[id] = std::move(change); }

 private:
  const Store* store_;
  mutable std::unordered_map<Hash, ChangePtr, HashHasher> map_;
};

namespace graph {
// The bytes of one piece (ChangeCache::bytes_of).
inline CoreResult<Bytes> piece_bytes(const ChangeCache& cache, const Vertex& piece) { return cache.bytes_of(piece); }
}  // namespace graph

}  // namespace trov
