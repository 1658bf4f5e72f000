#pragma once

// A MemoryStore that counts reads and tree writes, for tests that check which
// objects an operation touches.

#include "core/store.h"

namespace trov::test {

class CountingStore : public MemoryStore {
 public:
  CoreResult<std::optional<Bytes>> get_raw(const Hash& id) const override {
    ++reads;
    return MemoryStore::get_raw(id);
  }
  CoreResult<Hash> put(ObjectKind kind, BytesView bytes) const override {
    if (kind == ObjectKind::Tree) ++tree_writes;
    return MemoryStore::put(kind, bytes);
  }
  mutable int reads = 0;
  mutable int tree_writes = 0;
};

}  // namespace trov::test
