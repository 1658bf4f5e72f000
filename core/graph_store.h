#pragma once

// Storing changes and graphs. A genesis change is stored as its content's
// blob and a 47-byte genesis object under the change id; a new graph is
// stored as a graph delta over the file's previous graph while the chain is
// short enough, else in full. Both stand-ins live under the id of the full
// object, so readers that need self-verifying bytes expand them first.

#include <optional>
#include <set>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/file_change.h"
#include "core/graph.h"

namespace trov {

class Store;

// What a file's new graph is stored against: the id of its previous graph
// (or of the empty graph) and that graph's change ids.
struct GraphBase {
  Hash id;
  std::set<Hash> changes;

  bool operator==(const GraphBase&) const = default;
};

namespace graph {

// The deepest delta that a new delta may be written over.
inline constexpr uint8_t MAX_DELTA_DEPTH = 32;

// The base of a file's next graph: the file's graph id and `previous`'s
// change ids when the file names a graph; otherwise the empty graph's
// binary-form id and no changes (`previous` is then not looked at).
GraphBase delta_base(const std::optional<FileRef>& file, const Graph& previous);
inline GraphBase graph_base(const std::optional<FileRef>& file, const Graph& previous) {
  return delta_base(file, previous);
}

// Stores a change and gives its id (always the id of its binary form).
CoreResult<Hash> store_change(const Store& store, const Change& change);

// Stores `g` against `base` and gives its binary-form id.
CoreResult<Hash> store_graph(const Store& store, const GraphBase& base, const Graph& g);
// Stores `g` in full in its binary form.
CoreResult<Hash> put_graph(const Store& store, const Graph& g);

// The binary change form for a genesis object; other bytes unchanged.
CoreResult<Bytes> expand_genesis_object(const Store& store, BytesView bytes);
// Full graph bytes for a stored delta (the JSON form when `id` is the
// graph's JSON id); other bytes unchanged.
CoreResult<Bytes> expand_delta_bytes(const Store& store, const Hash& id, BytesView bytes);
// get_raw, then the expansions above.
CoreResult<std::optional<Bytes>> get_change_object(const Store& store, const Hash& id);
CoreResult<std::optional<Bytes>> get_graph_object(const Store& store, const Hash& id);

// Every object a stored graph needs besides itself: each delta's change ids
// in order, then its base (unless the empty graph), down the chain.
CoreResult<std::vector<Hash>> delta_chain_ids(const Store& store, const Hash& id);

// The graph of a file: empty for no file; the store's graph for a file that
// names one; otherwise the genesis graph of its blob (the genesis change is
// stored on the way).
CoreResult<Graph> graph_for_file(const Store& store, const std::optional<FileRef>& file);
inline CoreResult<Graph> graph_of_file(const Store& store, const std::optional<FileRef>& file) {
  return graph_for_file(store, file);
}

// Store::get_graph.
CoreResult<Graph> get_graph(const Store& store, const Hash& id);

// A link, a zero byte among the first 8000, or content that is not UTF-8.
bool is_binary_file(const std::optional<FileRef>& file, BytesView content);

}  // namespace graph

}  // namespace trov
