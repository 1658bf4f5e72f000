/*
 * Answers reads of trees, graphs and changes from three maps and goes to the underlying store on a
 * miss, decoding what it finds. All three maps share one byte count, kept by admit, which must
 * agree before anything is inserted. Writes and raw or blob reads pass straight through, though
 * put_tree also remembers the tree it wrote. The methods are const but change the mutable maps
 * without a lock.
 */
#include "server/store/object_cache.h"

#include <algorithm>

#include "core/change_encoding.h"
#include "core/graph_delta.h"
#include "core/tree.h"

namespace trov::cache {

CoreResult<std::pair<Graph, size_t>> load_graph(const Store& store, const Hash& id, BytesView bytes) {
  auto r = TROV_TRY(graph::resolve_graph_object(graph::GraphSource(store), id, bytes));
  return std::pair<Graph, size_t>(std::move(r.graph), r.byte_count);
}

CoreResult<Change> load_change(const Store& store, BytesView bytes) {
  return encoding::decode_stored_change(bytes, store);
}

// An estimate: memory that single ops own outside their own struct is not counted.
size_t decoded_size(const Change& c) {
  return c.content.size() + c.ops.size() * sizeof(Op) + c.deps.size() * sizeof(Hash);
}

ObjectCache::ObjectCache(const Store& objects, RowReader rows) : objects_(objects), rows_(std::move(rows)) {}

// Call it right before inserting, since a true result has already counted the size. With 30 MiB
// counted, a 3 MiB object would make 33, so the maps are emptied and the count restarts at 3 MiB.
// It may invalidate iterators into any of the maps.
bool ObjectCache::admit(size_t size) const {
  if (size > MAX_CACHED_OBJECT) return false;
  if (cached_bytes_ + size > MAX_CACHED_BYTES) {
    trees_.clear();
    graphs_.clear();
    changes_.clear();
    cached_bytes_ = 0;
  }
  cached_bytes_ += size;
  return true;
}

CoreResult<std::optional<Bytes>> ObjectCache::get_raw(const Hash& id) const { return objects_.get_raw(id); }
CoreResult<Hash> ObjectCache::put(ObjectKind kind, BytesView bytes) const { return objects_.put(kind, bytes); }
CoreResult<void> ObjectCache::put_with_id(ObjectKind kind, const Hash& id, BytesView bytes) const {
  return objects_.put_with_id(kind, id, bytes);
}
CoreResult<Bytes> ObjectCache::get_blob(const Hash& id) const { return objects_.get_blob(id); }
CoreResult<Hash> ObjectCache::put_blob(BytesView bytes) const { return objects_.put(ObjectKind::Blob, bytes); }

CoreResult<Tree> ObjectCache::get_tree(const Hash& id) const {
  // The empty tree is answered without asking the store for it.
  if (object::is_empty_tree(id)) return Tree{};
  if (auto it = trees_.find(id); it != trees_.end()) return it->second;
  auto raw = TROV_TRY(objects_.get_raw(id));
  if (!raw) return std::unexpected(CoreError::missing("tree", id));
  Tree t = TROV_TRY(object::decode_tree(*raw));
  if (admit(raw->size())) trees_.insert_or_assign(id, t);
  return t;
}

CoreResult<Hash> ObjectCache::put_tree(const Tree& tree) const {
  Bytes enc = object::encode_tree(tree);
  // Stored first, so a failed write leaves nothing in the cache.
  Hash id = TROV_TRY(objects_.put(ObjectKind::Tree, enc));
  if (admit(enc.size())) trees_.insert_or_assign(id, tree);
  return id;
}

std::shared_ptr<const Change> ObjectCache::keep_change(const Hash& id, Change c, size_t stored) const {
  // Counted as decoded: a genesis object is a few bytes naming a blob, yet
  // holds the whole file once expanded.
  size_t size = std::max(stored, decoded_size(c));
  // Shared ownership lets a caller keep using the change after admit has emptied the maps, and
  // returns it even when it is too large to cache.
  auto shared = std::make_shared<const Change>(std::move(c));
  if (admit(size)) changes_.insert_or_assign(id, shared);
  return shared;
}

CoreResult<std::shared_ptr<const Change>> ObjectCache::get_change(const Hash& id) const {
  if (auto it = changes_.find(id); it != changes_.end()) return it->second;
  auto raw = TROV_TRY(objects_.get_raw(id));
  if (!raw) return std::unexpected(CoreError::missing("graph object", id));
  // The cache passes itself as the store, so objects needed for expanding are read through it.
  // That can empty the maps, so no iterator is held across the call.
  return keep_change(id, TROV_TRY(load_change(*this, *raw)), raw->size());
}

CoreResult<Graph> ObjectCache::get_graph(const Hash& id) const {
  if (auto it = graphs_.find(id); it != graphs_.end()) return it->second;
  auto raw = TROV_TRY(objects_.get_raw(id));
  if (!raw) return std::unexpected(CoreError::missing("graph object", id));
  auto [g, size] = TROV_TRY(load_graph(*this, id, *raw));
  if (admit(size)) graphs_.insert_or_assign(id, g);
  return std::move(g);
}

CoreResult<void> ObjectCache::prefetch(std::span<const Hash> ids) const {
  std::vector<Hash> want;
  for (const Hash& id : ids)
    if (!changes_.contains(id)) want.push_back(id);
  std::sort(want.begin(), want.end());
  // Sorted and made unique so that the reader gets each id once: b, a, b becomes a, b.
  want.erase(std::unique(want.begin(), want.end()), want.end());
  if (want.empty() || !rows_) return {};
  auto rows = TROV_TRY(rows_(want));
  for (auto& [id, content] : rows) {
    auto c = load_change(*this, content);
    // An undecodable object is skipped, since this only warms the cache; get_change reports the
    // error if the object is really needed. A failure of the reader itself is returned.
    if (!c) continue;
    keep_change(id, std::move(*c), content.size());
  }
  return {};
}

// Looks in the map only; a miss reads nothing from the store.
std::optional<Graph> ObjectCache::cached_graph(const Hash& id) const {
  auto it = graphs_.find(id);
  if (it == graphs_.end()) return std::nullopt;
  return it->second;
}

}  // namespace trov::cache
