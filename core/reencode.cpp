/*
 * Converts stored objects with a depth-first walk over an explicit stack. For the object on top,
 * classify reads and decodes it, refs_of lists the ids it names, and convert writes it once those
 * ids are settled. Reencoder holds what outlives a call: id_map and unconvertible say what is
 * settled, the memo keeps rebuilt graphs, and pending keeps decoded objects whose references are
 * still open. The reverse flag, set at construction, picks the direction at each step. The
 * functions at the end work on bytes, maps and decoded changes and need no Reencoder.
 */
#include "core/reencode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/change_encoding.h"
#include "core/graph_encoding.h"
#include "core/graph_json.h"
#include "core/graph_rebase.h"
#include "core/graph_store.h"
#include "core/store.h"

namespace trov {

namespace object {
std::vector<std::pair<Hash, Hash>> empty_object_ids() {
  return {{empty_tree_json_id(), empty_tree_id()},
          {graph::empty_graph_json_id(), graph::empty_graph_id()},
          {ZERO_HASH, ZERO_HASH}};
}
}  // namespace object

// Keeps a reference to the store, which must outlive the Reencoder.
Reencoder::Reencoder(const Store& s, bool rev) : store(s), reverse(rev) {
  // The empty tree and graph need no stored object in either form: their
  // ids in the target form are settled as they are.
  for (const auto& [json, binary] : object::empty_object_ids()) {
    // Both ids of a pair lead to the target form, so an empty object named by its target id counts
    // as settled too. The zero id is paired with itself, and its second emplace changes nothing.
    if (rev) {
      id_map.emplace(binary, json);
      id_map.emplace(json, json);
    } else {
      id_map.emplace(json, binary);
      id_map.emplace(binary, binary);
    }
  }
}

Reencoder Reencoder::forward(const Store& store) { return Reencoder(store, false); }

// The given ids serve run in two ways: they stand in for an object that cannot be read, and they
// are compared with the id of an object that is converted here.
Reencoder Reencoder::with_given(const Store& store, std::map<Hash, Hash> given) {
  Reencoder r(store, false);
  r.given_map = std::move(given);
  return r;
}

Reencoder Reencoder::backward(const Store& store) { return Reencoder(store, true); }

void Reencoder::remember_graph(const Hash& id, Graph g) {
  // A full memo is dropped whole instead of evicting one entry: with 256 graphs held, the next
  // call leaves just the new one. A dropped graph only costs another rebuild in classify.
  if (memo_.size() >= MEMO_LIMIT) memo_.clear();
  memo_.insert_or_assign(id, std::move(g));
}

// The work of a single reencode_object call. It owns nothing but a reference, so results stay in
// the Reencoder after it is gone.
struct ReencodeRun {
  Reencoder& r;

  using Ref = std::pair<ObjectKind, Hash>;

  // Settled does not mean converted: an unconvertible id counts as well, so run must test for
  // those separately before it calls convert.
  bool settled(const Hash& id) const { return r.id_map.contains(id) || r.unconvertible.contains(id); }

  // Reads x; gives its decoded form, or none with `current` telling a
  // current object from a missing one.
  struct Classified {
    std::optional<DecodedObject> decoded;
    bool current = false;
  };

  // An absent object and one that depends on something absent both give an empty Classified, which
  // lets run go on. Other read and decode errors are returned and end the run.
  CoreResult<Classified> classify(ObjectKind k, const Hash& x) {
    const std::optional<Bytes> raw = TROV_TRY(r.store.get_raw(x));
    if (!raw) return Classified{};
    const BytesView bytes = *raw;
    auto decoded_or_missing = [&](auto result) -> CoreResult<Classified> {
      if (!result) {
        if (changeset::is_graph_gap(result.error())) return Classified{};
        return std::unexpected(std::move(result).error());
      }
      return Classified{DecodedObject(std::move(*result)), false};
    };
    switch (k) {
      case ObjectKind::Tree: {
        // The two flags differ when the tree already has the target form. Going forward, reverse
        // is false, so a binary tree gives true != false and is current.
        if (object::is_binary_tree(bytes) != r.reverse) return Classified{{}, true};
        Tree t = TROV_TRY(object::decode_tree(bytes));
        return Classified{DecodedObject(std::move(t)), false};
      }
      case ObjectKind::Change: {
        // The form of a genesis object is not judged by its bytes. The change is decoded and its
        // id computed in the target form; if that equals x, the object is already current.
        if (encoding::parse_genesis(bytes)) {
          auto c = encoding::decode_stored_change(bytes, r.store);
          if (c && reencode::change_id_for(*c, r.reverse) == x) return Classified{{}, true};
          return decoded_or_missing(std::move(c));
        }
        if (encoding::is_binary_change(bytes) != r.reverse) return Classified{{}, true};
        return decoded_or_missing(encoding::decode_stored_change(bytes, r.store));
      }
      case ObjectKind::Graph: {
        std::optional<GraphDelta> delta = TROV_TRY(encoding::parse_graph_delta(bytes));
        // Only a full graph is judged by its bytes. A delta has to be rebuilt first, and its
        // target id is then compared with x below.
        if (!delta && encoding::is_binary_graph(bytes) != r.reverse) return Classified{{}, true};
        if (r.memo_busy_) return std::unexpected(CoreError::corrupt("graph memo is already in use"));
        // Marks the memo as in use while the lookup below may read it. The flag is cleared before
        // the result is examined, because an error return that left it set would make later graphs
        // fail the check above.
        r.memo_busy_ = true;
        graph::GraphSource source(r.store, [this](const Hash& id) -> std::optional<Graph> {
          auto it = r.memo_.find(id);
          if (it == r.memo_.end()) return std::nullopt;
          return it->second;
        });
        auto resolved = graph::resolve_graph_object(source, x, bytes);
        r.memo_busy_ = false;
        if (!resolved) {
          if (changeset::is_graph_gap(resolved.error())) return Classified{};
          return std::unexpected(std::move(resolved).error());
        }
        Graph g = std::move(resolved->graph);
        if (delta) {
          const Hash target = r.reverse ? graph::json_graph_id(g) : encoding::graph_id(g);
          if (target == x) {
            // Kept although nothing is converted, since a later delta may have this graph as its
            // base.
            r.remember_graph(x, std::move(g));
            return Classified{{}, true};
          }
        }
        r.remember_graph(x, g);
        return Classified{DecodedObject(DecodedGraph{std::move(g), std::move(delta)}), false};
      }
      default:
        return Classified{{}, true};
    }
  }

  // File blobs are left out because their ids do not change. The base of a delta is listed last,
  // and run takes from the end of its stack, so an open base is handled before the open changes.
  static std::vector<Ref> refs_of(const DecodedObject& d) {
    std::vector<Ref> out;
    if (const Tree* t = std::get_if<Tree>(&d)) {
      for (const auto& [name, e] : t->entries) {
        if (e.kind == EntryKind::Dir) {
          out.emplace_back(ObjectKind::Tree, e.hash);
        } else if (e.graph) {
          out.emplace_back(ObjectKind::Graph, *e.graph);
        }
      }
    } else if (const Change* c = std::get_if<Change>(&d)) {
      for (const Hash& id : encoding::change_id_table(*c)) out.emplace_back(ObjectKind::Change, id);
    } else {
      const DecodedGraph& g = std::get<DecodedGraph>(d);
      for (const Hash& id : encoding::graph_id_table(g.graph)) out.emplace_back(ObjectKind::Change, id);
      if (g.delta) out.emplace_back(ObjectKind::Graph, g.delta->base);
    }
    return out;
  }

  // Needs each id that refs_of lists for d to be in id_map. The map lambda has to return a Hash,
  // so it notes a gap and hands back the old id; check then turns the gap into an error before
  // anything is written.
  CoreResult<Hash> convert(const DecodedObject& d) {
    bool gap = false;
    auto map = [&](const Hash& id) -> Hash {
      auto it = r.id_map.find(id);
      if (it == r.id_map.end()) {
        gap = true;
        return id;
      }
      return it->second;
    };
    auto check = [&]() -> CoreResult<void> {
      if (gap) return std::unexpected(CoreError::corrupt("references are converted first"));
      return {};
    };

    if (const Tree* t = std::get_if<Tree>(&d)) {
      Tree out = *t;
      for (auto& [name, e] : out.entries) {
        if (e.kind == EntryKind::Dir) {
          e.hash = map(e.hash);
        } else if (e.graph) {
          e.graph = map(*e.graph);
        }
      }
      TROV_TRY(check());
      ++r.tree_count;
      if (!r.reverse) return r.store.put_tree(out);
      return r.store.put(ObjectKind::Tree, object::encode_tree_json(out));
    }

    if (const Change* c = std::get_if<Change>(&d)) {
      Change out = c->map_ids(map);
      TROV_TRY(check());
      ++r.change_count;
      if (!r.reverse) return graph::store_change(r.store, out);
      if (out.is_genesis()) {
        // The id is the hash of the text form, while the stored bytes only name the content blob,
        // so the id is passed along with the bytes. The blob is put first, so the object never
        // names a blob not yet written.
        const Hash id = reencode::change_id_for(out, true);
        const Hash blob = TROV_TRY(r.store.put_blob(out.content));
        TROV_TRY(r.store.put_with_id(ObjectKind::Change, id, encoding::genesis_object(blob)));
        return id;
      }
      return r.store.put(ObjectKind::Change, encoding::encode_change_json(out));
    }

    const DecodedGraph& g = std::get<DecodedGraph>(d);
    Graph out = g.graph.map_ids(map);
    TROV_TRY(check());
    // The full form is encoded even when a delta will be stored, because the id of a graph is the
    // hash of its full form.
    const Bytes bytes = r.reverse ? graph::encode_graph_json(out) : encoding::encode_graph(out);
    const Hash id = object::hash_object(ObjectKind::Graph, bytes);
    ++r.graph_count;
    // A delta is kept only on an empty base or one this Reencoder converted itself. A base that
    // was already current or came from given_map leads to a full graph, and so does a depth above
    // MAX_DELTA_DEPTH.
    if (g.delta && g.delta->depth <= graph::MAX_DELTA_DEPTH &&
        (graph::is_empty_graph_id(g.delta->base) || r.converted.contains(g.delta->base))) {
      GraphDelta delta;
      if (graph::is_empty_graph_id(g.delta->base)) {
        delta.base = r.reverse ? graph::empty_graph_json_id() : graph::empty_graph_id();
      } else {
        delta.base = map(g.delta->base);
      }
      delta.depth = g.delta->depth;
      for (const Hash& cid : g.delta->changes) delta.changes.push_back(map(cid));
      TROV_TRY(check());
      TROV_TRY(r.store.put_with_id(ObjectKind::Graph, id, encoding::encode_graph_delta(delta)));
      return id;
    }
    return r.store.put(ObjectKind::Graph, bytes);
  }

  CoreResult<std::optional<Hash>> run(ObjectKind kind, const Hash& root) {
    if (kind == ObjectKind::Blob) return std::optional<Hash>(root);
    std::vector<Ref> stack{{kind, root}};
    // Objects waiting below on this call's stack: meeting one again among
    // open references means the objects refer to each other in a loop.
    std::set<Hash> waiting;
    while (!stack.empty()) {
      const auto [k, x] = stack.back();
      // Several objects can push the same reference. The first visit settles it, and the copies
      // left on the stack end here.
      if (settled(x)) {
        stack.pop_back();
        continue;
      }
      std::optional<DecodedObject> decoded;
      // An object set aside while its references were open is taken back here instead of being
      // read and decoded again.
      if (auto it = r.pending.find(x); it != r.pending.end()) {
        decoded = std::move(it->second);
        r.pending.erase(it);
      } else {
        Classified c = TROV_TRY(classify(k, x));
        if (!c.decoded) {
          stack.pop_back();
          if (c.current) {
            r.id_map[x] = x;
            ++r.current_count;
          } else if (auto g = r.given_map.find(x); g != r.given_map.end()) {
            r.id_map[x] = g->second;
            ++r.given_count;
          } else {
            r.unconvertible.insert(x);
          }
          continue;
        }
        decoded = std::move(c.decoded);
      }

      const std::vector<Ref> refs = refs_of(*decoded);
      std::vector<Ref> open;
      for (const Ref& ref : refs)
        if (!settled(ref.second)) open.push_back(ref);
      // The object stays on the stack below its open references. For a tree T with one open
      // directory D the stack goes from [T] to [T, D]; D is settled and popped, then T is taken
      // from pending, finds nothing open and is converted.
      if (!open.empty()) {
        for (const Ref& ref : open) {
          // x is compared on its own because it joins waiting only after this loop.
          if (ref.second == x || waiting.contains(ref.second)) {
            r.pending.emplace(x, std::move(*decoded));
            return std::unexpected(
                CoreError::corrupt(fmt::format("object {} refers to itself", hash::short_hex(ref.second))));
          }
        }
        waiting.insert(x);
        r.pending.emplace(x, std::move(*decoded));
        for (const Ref& ref : open) stack.push_back(ref);
        continue;
      }
      stack.pop_back();
      waiting.erase(x);
      // A settled reference may be an unconvertible one. Marking x as well carries the gap up
      // towards the root, where run gives no id instead of an error.
      const bool blocked =
          std::any_of(refs.begin(), refs.end(), [&](const Ref& ref) { return r.unconvertible.contains(ref.second); });
      if (blocked) {
        r.unconvertible.insert(x);
        continue;
      }
      const Hash id = TROV_TRY(convert(*decoded));
      // Compared before id_map is filled, so an id that disagrees with the given one is not passed
      // on to objects that refer to x.
      if (auto g = r.given_map.find(x); g != r.given_map.end() && g->second != id) {
        return std::unexpected(CoreError::corrupt(fmt::format("{} converts to {} here, but the server has {}",
                                                              hash::short_hex(x), hash::short_hex(id),
                                                              hash::short_hex(g->second))));
      }
      r.id_map[x] = id;
      r.converted[x] = k;
    }
    auto it = r.id_map.find(root);
    if (it == r.id_map.end()) return std::optional<Hash>{};
    return std::optional<Hash>(it->second);
  }
};

namespace reencode {

CoreResult<std::optional<Hash>> reencode_object(Reencoder& r, ObjectKind kind, const Hash& id) {
  ReencodeRun run{r};
  return run.run(kind, id);
}

CoreResult<std::vector<Hash>> object_refs(ObjectKind kind, BytesView bytes) {
  std::vector<Hash> out;
  switch (kind) {
    case ObjectKind::Tree: {
      Tree t = TROV_TRY(object::decode_tree(bytes));
      for (const auto& [name, e] : t.entries) {
        out.push_back(e.hash);
        if (e.graph) out.push_back(*e.graph);
      }
      return out;
    }
    case ObjectKind::Change: {
      // A genesis object gives an empty list; its content blob is not reported.
      if (encoding::parse_genesis(bytes)) return out;
      Change c = TROV_TRY(encoding::decode_change(bytes));
      for (const Hash& id : encoding::change_id_table(c)) out.push_back(id);
      return out;
    }
    case ObjectKind::Graph: {
      std::optional<GraphDelta> delta = TROV_TRY(encoding::parse_graph_delta(bytes));
      // A delta is listed as stored, its base first and then its own changes, without rebuilding
      // the graph.
      if (delta) {
        out.push_back(delta->base);
        out.insert(out.end(), delta->changes.begin(), delta->changes.end());
        return out;
      }
      Graph g = TROV_TRY(encoding::decode_graph(bytes));
      for (const Hash& id : encoding::graph_id_table(g)) out.push_back(id);
      return out;
    }
    default:
      return out;
  }
}

namespace {

// 64 hex digits and the two quotes around them.
constexpr size_t QUOTED_ID = 66;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Calls `found(p, id)` for each quoted id at p, in text order.
template <class F>
void scan_hex_ids(BytesView text, F&& found) {
  if (text.size() < QUOTED_ID) return;
  size_t p = 0;
  while (p + QUOTED_ID <= text.size()) {
    // The closing quote must be at p + 65, so a string of 65 digits does not match. After a match
    // the scan resumes behind the closing quote, which therefore cannot open the next id; after a
    // miss it moves on by one byte.
    if (text[p] == '"' && text[p + 65] == '"' &&
        std::all_of(text.begin() + p + 1, text.begin() + p + 65, is_lower_hex)) {
      auto id = hash::parse_hex(text.substr(p + 1, 64));
      if (id) found(p, *id);
      p += QUOTED_ID;
    } else {
      ++p;
    }
  }
}

}  // namespace

std::vector<Hash> find_hex_ids(BytesView text) {
  std::vector<Hash> out;
  scan_hex_ids(text, [&](size_t, const Hash& id) { out.push_back(id); });
  return out;
}

std::optional<Bytes> rewrite_hex_ids(BytesView text, const std::map<Hash, Hash>& map) {
  if (map.empty()) return std::nullopt;
  std::optional<Bytes> out;
  scan_hex_ids(text, [&](size_t p, const Hash& id) {
    auto it = map.find(id);
    if (it == map.end() || it->second == id) return;
    // The copy is made at the first real replacement, so a text without one gives none. Since 64
    // characters replace 64, positions found in text stay valid in the copy.
    if (!out) out.emplace(text);
    out->replace(p + 1, 64, hash::to_hex(it->second));
  });
  return out;
}

Hash change_id_for(const Change& c, bool text_form) {
  return object::hash_object(ObjectKind::Change, text_form ? encoding::encode_change_json(c) : encoding::encode_change(c));
}

}  // namespace reencode
}  // namespace trov
