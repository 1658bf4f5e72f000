#pragma once

// The object store interface: the one way the core reads and writes
// content-addressed objects. Client and server differ only in the store they
// pass. A store is used by one thread at a time; every operation is const and
// stores keep their state behind single-threaded interior mutability.

#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "core/bytes.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/tree.h"

namespace trov {

struct Change;  // core/graph.h
struct Graph;   // core/graph.h

class Store {
 public:
  virtual ~Store() = default;

  // The operations in their fixed order (the order of the dispatch table).

  // 1. The bytes stored under the id, or none. Absence is not an error.
  virtual CoreResult<std::optional<Bytes>> get_raw(const Hash& id) const = 0;
  // 2. Stores the bytes under object::hash_object(kind, bytes) unless that id
  // is present; gives the id.
  virtual CoreResult<Hash> put(ObjectKind kind, BytesView bytes) const = 0;
  // 3. Stores the bytes under the given id without hashing or checking them;
  // an object already present under that id is left as it is.
  virtual CoreResult<void> put_with_id(ObjectKind kind, const Hash& id, BytesView bytes) const = 0;
  // 4. get_raw; absent is Missing "blob".
  virtual CoreResult<Bytes> get_blob(const Hash& id) const;
  // 5. put with the blob kind.
  virtual CoreResult<Hash> put_blob(BytesView bytes) const;
  // 6. Either empty-tree id gives an empty Tree without a read; otherwise
  // get_raw (absent is Missing "tree") and object::decode_tree.
  virtual CoreResult<Tree> get_tree(const Hash& id) const;
  // 7. put with the tree kind of object::encode_tree (always the binary form).
  virtual CoreResult<Hash> put_tree(const Tree& tree) const;
  // 8. A shared, immutable change; absent is Missing "graph object". Genesis
  // objects are expanded through this store. (core/store_typed.cpp)
  virtual CoreResult<std::shared_ptr<const Change>> get_change(const Hash& id) const;
  // 9. A graph, resolving graph deltas against this store; absent is Missing
  // "graph object". (core/store_typed.cpp)
  virtual CoreResult<Graph> get_graph(const Hash& id) const;
  // 10. A hint that these change objects are about to be read.
  virtual CoreResult<void> prefetch(std::span<const Hash> ids) const;
  // 11. A graph already decoded in memory; never reads storage, never fails.
  // (core/store_typed.cpp)
  virtual std::optional<Graph> cached_graph(const Hash& id) const;
};

// A plain in-memory store that keeps every object as long as it lives.
class MemoryStore : public Store {
 public:
  CoreResult<std::optional<Bytes>> get_raw(const Hash& id) const override;
  CoreResult<Hash> put(ObjectKind kind, BytesView bytes) const override;
  CoreResult<void> put_with_id(ObjectKind kind, const Hash& id, BytesView bytes) const override;

  size_t size() const { return objects_.size(); }

 private:
  mutable std::unordered_map<Hash, Bytes, HashHasher> objects_;
};

}  // namespace trov
