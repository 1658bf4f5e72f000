#pragma once

// Moving objects between the two object encodings: 1, the JSON and text
// forms of trees, changes and graphs, and 2, their binary forms. Blobs are
// the same in both. Moving an object changes its id, and with it the bytes
// of every object that refers to it, so a re-encoder converts what an object
// refers to first, writes the converted objects into the same store, and
// keeps every old id with its new id. Two scanners find and rewrite ids
// written as quoted hex text in JSON documents.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/graph.h"
#include "core/graph_delta.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/tree.h"

namespace trov {

class Store;

namespace object {
// The pairs every forward run starts from: the empty tree's and the empty
// graph's JSON ids to their binary ids, and the zero id to itself.
std::vector<std::pair<Hash, Hash>> empty_object_ids();
}  // namespace object

// A graph as read, with its delta data when it was stored as a delta.
struct DecodedGraph {
  Graph graph;
  std::optional<GraphDelta> delta;
};
using DecodedObject = std::variant<Tree, Change, DecodedGraph>;

// One migration run over one store, used by one thread. The maps only grow;
// objects settled in one call stay settled for later calls.
class Reencoder {
 public:
  // Encoding 1 to 2.
  static Reencoder forward(const Store& store);
  // Encoding 1 to 2, with the new ids of objects this store lacks.
  static Reencoder with_given(const Store& store, std::map<Hash, Hash> given);
  // Encoding 2 to 1.
  static Reencoder backward(const Store& store);

  const Store& store;
  std::map<Hash, Hash> id_map;
  std::map<Hash, Hash> given_map;
  std::map<Hash, ObjectKind> converted;
  std::set<Hash> unconvertible;
  std::map<Hash, DecodedObject> pending;
  uint64_t tree_count = 0;
  uint64_t change_count = 0;
  uint64_t graph_count = 0;
  uint64_t current_count = 0;
  uint64_t given_count = 0;
  bool reverse = false;

  // Graphs already rebuilt, by their old id; at most MEMO_LIMIT.
  static constexpr size_t MEMO_LIMIT = 256;
  const std::map<Hash, Graph>& memo() const { return memo_; }
  void remember_graph(const Hash& id, Graph g);

 private:
  Reencoder(const Store& s, bool rev);
  friend struct ReencodeRun;
  std::map<Hash, Graph> memo_;
  bool memo_busy_ = false;
};

namespace reencode {

// The new id of an object after converting it and everything it refers to;
// none when it cannot be converted (it or something it refers to is
// missing). A blob id comes back as it is.
CoreResult<std::optional<Hash>> reencode_object(Reencoder& r, ObjectKind kind, const Hash& id);

// Every id a stored object names (blob ids included for trees).
CoreResult<std::vector<Hash>> object_refs(ObjectKind kind, BytesView bytes);

// Every JSON string of exactly 64 lower-case hex digits, in text order.
std::vector<Hash> find_hex_ids(BytesView text);

// The text with every such id that `map` sends elsewhere replaced; none
// when nothing changed. The length never changes.
std::optional<Bytes> rewrite_hex_ids(BytesView text, const std::map<Hash, Hash>& map);

// The id of a change in its binary form, or its text form.
Hash change_id_for(const Change& c, bool text_form);

}  // namespace reencode
}  // namespace trov
