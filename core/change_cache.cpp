/*
 * Fetches each change from the store on first request and cuts piece bytes out of the cached copy.
 */
#include "core/change_cache.h"

#include <fmt/format.h>

#include "core/store.h"

namespace trov {

CoreResult<ChangePtr> ChangeCache::get(const Hash& id) const {
  if (auto it = map_.find(id); it != map_.end()) return it->second;
  ChangePtr c = TROV_TRY(store_->get_change(id));
  map_.insert_or_assign(id, c);
  return c;
}

CoreResult<Bytes> ChangeCache::bytes_of(const Vertex& v) const {
  if (v.change.is_zero()) return Bytes{};
  ChangePtr c = TROV_TRY(get(v.change));
  // Both tests guard the substr below: they ensure start <= end <= size, so it cannot throw and
  // the length cannot wrap.
  if (v.end < v.start || v.end > c->content.size())
    return std::unexpected(
        CoreError::corrupt(fmt::format("graph change {} is shorter than {}", hash::short_hex(v.change), v.end)));
  return c->content.substr(v.start, v.end - v.start);
}

}  // namespace trov
