// The typed change and graph readers of the object store interface.

#include "core/change_encoding.h"
#include "core/graph.h"
#include "core/graph_delta.h"
#include "core/store.h"

namespace trov {

CoreResult<std::shared_ptr<const Change>> Store::get_change(const Hash& id) const {
  auto bytes = TROV_TRY(get_raw(id));
  if (!bytes) return std::unexpected(CoreError::missing("graph object", id));
  // The decoder also receives this store, since expanding a genesis object can need further reads.
  Change c = TROV_TRY(encoding::decode_stored_change(*bytes, *this));
  return std::make_shared<const Change>(std::move(c));
}

CoreResult<Graph> Store::get_graph(const Hash& id) const {
  auto bytes = TROV_TRY(get_raw(id));
  if (!bytes) return std::unexpected(CoreError::missing("graph object", id));
  // Absence of the graph itself is settled above; an error from here comes from resolving its
  // bytes.
  return graph::resolve_graph_bytes(*this, id, *bytes);
}

// None means only that no decoded graph is at hand, not that the object is absent.
std::optional<Graph> Store::cached_graph(const Hash&) const { return std::nullopt; }

}  // namespace trov
