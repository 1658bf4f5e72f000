#pragma once

// A store for what-if work: every object written to it stays in its own map
// in memory, and reads look there before they ask the store beneath. Nothing
// written ever reaches the store beneath, the database or the object
// storage; dropping the overlay drops what it held. Graph deltas are
// resolved across both levels (a delta held here may have its base below)
// and a rebuilt graph must match its id.

#include <unordered_map>

#include "core/store.h"

namespace trov::store {

class OverlayStore final : public Store {
 public:
  // `inner` must outlive the overlay.
  explicit OverlayStore(const Store& inner) : inner_(inner) {}

  CoreResult<std::optional<Bytes>> get_raw(const Hash& id) const override;
  CoreResult<Hash> put(ObjectKind kind, BytesView bytes) const override;
  CoreResult<void> put_with_id(ObjectKind kind, const Hash& id, BytesView bytes) const override;
  CoreResult<Tree> get_tree(const Hash& id) const override;
  CoreResult<std::shared_ptr<const Change>> get_change(const Hash& id) const override;
  CoreResult<Graph> get_graph(const Hash& id) const override;
  CoreResult<void> prefetch(std::span<const Hash> ids) const override;
  std::optional<Graph> cached_graph(const Hash& id) const override;

  size_t size() const { return objects_.size(); }

 private:
  const Bytes* held(const Hash& id) const;

  const Store& inner_;
  mutable std::unordered_map<Hash, Bytes, HashHasher> objects_;
};

}  // namespace trov::store

namespace trov {
using store::OverlayStore;
}
