/*
 * Collects puts in memory and sends reads to the staged objects first, then to the underlying
 * local store. Ids read from that store are remembered, so putting them again needs no query. Both
 * lists change inside const methods without a lock, so one instance belongs to one thread. The
 * collected objects reach the table through insert_staged.
 */
#include "lib/local/staged_store.h"

#include <algorithm>

#include "core/graph.h"

namespace trov::local {

// The pointer holds only until the next put or take.
const StagedObject* StagedStore::find(const Hash& id) const {
  for (const StagedObject& o : staged_)
    if (o.id == id) return &o;
  return nullptr;
}

bool StagedStore::was_read(const Hash& id) const {
  return std::find(read_.begin(), read_.end(), id) != read_.end();
}

CoreResult<std::optional<Bytes>> StagedStore::get_raw(const Hash& id) const {
  if (const StagedObject* o = find(id)) return std::optional<Bytes>(o->bytes);
  auto got = TROV_TRY(reads_.get_raw(id));
  if (got) read_.push_back(id);
  return got;
}

CoreResult<Hash> StagedStore::put(ObjectKind kind, BytesView bytes) const {
  Hash id = object::hash_object(kind, bytes);
  TROV_TRY(put_with_id(kind, id, bytes));
  return id;
}

CoreResult<void> StagedStore::put_with_id(ObjectKind kind, const Hash& id, BytesView bytes) const {
  // Already stored (a new file's graph change names the blob recorded
  // just before, and read just now): nothing to keep or compress again.
  if (find(id) || was_read(id)) return {};
  // A failed lookup counts as absent: staging an object twice is harmless, as the later insert
  // ignores an id already there.
  if (auto present = has_object(reads_, id); present && *present) return {};
  // Compressed here, on the putting thread, so that the write transaction only has to insert.
  staged_.push_back(StagedObject{kind, id, Bytes(bytes), codec::maybe_compress(bytes)});
  return {};
}

CoreResult<Bytes> StagedStore::get_blob(const Hash& id) const {
  if (find(id)) return Store::get_blob(id);
  Bytes got = TROV_TRY(reads_.get_blob(id));
  read_.push_back(id);
  return got;
}

CoreResult<std::shared_ptr<const Change>> StagedStore::get_change(const Hash& id) const {
  // A staged id may not be in the table yet, so reads_ cannot answer for it.
  if (find(id)) return Store::get_change(id);
  return reads_.get_change(id);
}

CoreResult<Graph> StagedStore::get_graph(const Hash& id) const {
  if (find(id)) return Store::get_graph(id);
  return reads_.get_graph(id);
}

client::Result<void> insert_staged(const LocalStore& store, const std::vector<StagedObject>& objects) {
  auto txn = TROV_TRY(begin_immediate(store));
  for (const StagedObject& o : objects) TROV_TRY(insert_stored_object(store, o.kind, o.id, o.stored));
  return commit(std::move(txn));
}

}  // namespace trov::local
