#pragma once

// A store for work spread over threads: reads go to a store of the thread's
// own (another connection to the same local store), and what is put is kept
// in memory, already in its stored form, until the owner writes it out on
// its own connection in one transaction. An object the store already holds
// (one read through it, say) is not kept again.

#include <vector>

#include "core/compress.h"
#include "core/store.h"
#include "lib/error.h"
#include "lib/local/store.h"

namespace trov::local {

struct StagedObject {
  ObjectKind kind = ObjectKind::Blob;
  Hash id;
  Bytes bytes;                 // as put, for reads through this store
  codec::StoredBytes stored;  // as the objects table keeps it
};

class StagedStore : public Store {
 public:
  explicit StagedStore(const LocalStore& reads) : reads_(reads) {}

  CoreResult<std::optional<Bytes>> get_raw(const Hash& id) const override;
  CoreResult<Hash> put(ObjectKind kind, BytesView bytes) const override;
  CoreResult<void> put_with_id(ObjectKind kind, const Hash& id, BytesView bytes) const override;
  CoreResult<Bytes> get_blob(const Hash& id) const override;
  CoreResult<std::shared_ptr<const Change>> get_change(const Hash& id) const override;
  CoreResult<Graph> get_graph(const Hash& id) const override;

  // What was put, in order; taken out of the store.
  std::vector<StagedObject> take() { return std::move(staged_); }

 private:
  const StagedObject* find(const Hash& id) const;
  bool was_read(const Hash& id) const;

  const LocalStore& reads_;
  mutable std::vector<StagedObject> staged_;
  mutable std::vector<Hash> read_;  // ids read through the store: held there
};

// Inserts staged objects in one write transaction (or the caller's).
client::Result<void> insert_staged(const LocalStore& store, const std::vector<StagedObject>& objects);

}  // namespace trov::local
