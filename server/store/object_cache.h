#pragma once

// The per-operation memory of one project's decoded objects: trees, file
// graphs (deltas already resolved) and graph changes, read through the
// project's uncached object store. An operation that reads the same objects
// again and again makes one, hands it to the change-graph code as its Store,
// and drops it when it ends; it belongs to the one thread of its operation.

#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "core/store.h"

namespace trov::cache {

// Objects larger than this are never cached.
inline constexpr size_t MAX_CACHED_OBJECT = 4194304;  // 4 MiB
// Admitting past this many counted bytes empties every map first.
inline constexpr size_t MAX_CACHED_BYTES = 33554432;  // 32 MiB

// Reads the stored rows of many objects at once, decoded, for prefetch.
// Objects found nowhere are left out.
using RowReader = std::function<CoreResult<std::vector<std::pair<Hash, Bytes>>>(std::span<const Hash>)>;

// A graph built from its stored bytes, and its size for the cache: the
// stored length of a whole graph, the binary length of a rebuilt one.
CoreResult<std::pair<Graph, size_t>> load_graph(const Store& store, const Hash& id, BytesView bytes);
// A change from its stored bytes; genesis objects are expanded.
CoreResult<Change> load_change(const Store& store, BytesView bytes);
// What a decoded change holds in memory, as the cache counts it.
size_t decoded_size(const Change& c);

class ObjectCache final : public Store {
 public:
  // `objects` is the operation's uncached store; `rows` serves prefetch
  // (without it prefetch reads nothing).
  explicit ObjectCache(const Store& objects, RowReader rows = {});

  // True when an object of this size may be cached; may empty every map.
  bool admit(size_t size) const;
  size_t cached_bytes() const { return cached_bytes_; }

  CoreResult<std::optional<Bytes>> get_raw(const Hash& id) const override;
  CoreResult<Hash> put(ObjectKind kind, BytesView bytes) const override;
  CoreResult<void> put_with_id(ObjectKind kind, const Hash& id, BytesView bytes) const override;
  CoreResult<Bytes> get_blob(const Hash& id) const override;
  CoreResult<Hash> put_blob(BytesView bytes) const override;
  CoreResult<Tree> get_tree(const Hash& id) const override;
  CoreResult<Hash> put_tree(const Tree& tree) const override;
  CoreResult<std::shared_ptr<const Change>> get_change(const Hash& id) const override;
  CoreResult<Graph> get_graph(const Hash& id) const override;
  CoreResult<void> prefetch(std::span<const Hash> ids) const override;
  std::optional<Graph> cached_graph(const Hash& id) const override;

 private:
  // Shares a decoded change, cached when its decoded size is admitted.
  std::shared_ptr<const Change> keep_change(const Hash& id, Change c, size_t stored) const;

  const Store& objects_;
  RowReader rows_;
  mutable std::unordered_map<Hash, Tree, HashHasher> trees_;
  mutable std::unordered_map<Hash, Graph, HashHasher> graphs_;
  mutable std::unordered_map<Hash, std::shared_ptr<const Change>, HashHasher> changes_;
  mutable size_t cached_bytes_ = 0;
};

// The cache of an operation over its project's uncached store.
inline ObjectCache new_object_cache(const Store& objects, RowReader rows = {}) {
  return ObjectCache(objects, std::move(rows));
}

}  // namespace trov::cache
