/*
 * Checks the conversion of stored objects between their JSON text forms and their binary forms.
 * Since an id depends on an object's bytes, converting a tree or graph means first converting what
 * it names and then writing the new ids into it. A Reencoder carries the direction, the ids
 * settled so far and the counts from one call to the next, and the tests read these to see what
 * work was done. Results are written to the same store next to the old objects. The last tests
 * cover finding, replacing and listing the ids inside an object's bytes.
 */
#include <gtest/gtest.h>

#include "core/change_encoding.h"
#include "core/graph_encoding.h"
#include "core/graph_json.h"
#include "core/graph_store.h"
#include "core/reencode.h"
#include "core/store.h"
#include "tests/core/counting_store.h"

namespace trov {
namespace {

// A version-1 file history: a genesis change, an edit on it, their JSON
// graph and a JSON tree naming it, all in the text forms.
struct OldHistory {
  Change a, b;
  // The ids of the text forms. g1 and t1 are set only when the graph is stored too.
  Hash a1, b1, g1, t1;
  Graph graph;

  // The order matters: the edit names a1 both as a dependency and in its positions, so the genesis
  // change has to be stored first.
  explicit OldHistory(const Store& store, bool stored_graph = true) {
    a = encoding::genesis_change("a\nb\n");
    a1 = *store.put(ObjectKind::Change, encoding::encode_change_json(a));
    b.deps = {a1};
    // Puts bytes 0 to 2 of the content, "x\n", at offset 2 of the genesis text "a\nb\n", which is
    // just after "a\n". The file then reads "a\nx\nb\n", the text whose blob id the tree entry
    // uses below.
    b.ops.emplace_back(Insert{{Pos{a1, 2}}, {Pos{a1, 2}}, 0, 2});
    b.content = "x\n";
    b1 = *store.put(ObjectKind::Change, encoding::encode_change_json(b));
    // The graph is built in dependency order, the genesis change before the edit that refers to
    // its bytes.
    EXPECT_TRUE(graph::apply_change(graph, a1, a).has_value());
    EXPECT_TRUE(graph::apply_change(graph, b1, b).has_value());
    // Stops with just the two changes stored, so that a test can store the graph in another form
    // itself.
    if (!stored_graph) return;
    g1 = *store.put(ObjectKind::Graph, graph::encode_graph_json(graph));
    Tree t;
    t.entries["f"] = TreeEntry{EntryKind::File, hash::blob_id("a\nx\nb\n"), g1};
    t1 = *store.put(ObjectKind::Tree, object::encode_tree_json(t));
  }
};

// An empty result means that the object cannot be converted and is a valid answer; an error fails
// the test.
std::optional<Hash> convert(Reencoder& r, ObjectKind k, const Hash& id) {
  auto out = reencode::reencode_object(r, k, id);
  EXPECT_TRUE(out.has_value()) << out.error().display();
  return out ? *out : std::nullopt;
}

TEST(Reencode, BlobsAndCurrentObjects) {
  test::CountingStore store;
  Reencoder r = Reencoder::forward(store);
  const Hash blob = hash::blob_id("content");
  EXPECT_EQ(convert(r, ObjectKind::Blob, blob), blob);
  // A blob keeps its id in both forms, so the answer needs no read. This one was never even
  // stored.
  EXPECT_EQ(store.reads, 0);

  Tree t;
  t.entries["x"] = TreeEntry{EntryKind::File, blob, {}};
  const Hash binary = *store.put_tree(t);
  const size_t stored = store.size();
  EXPECT_EQ(convert(r, ObjectKind::Tree, binary), binary);
  // A tree that is already binary is counted as current and nothing is written for it.
  EXPECT_EQ(r.current_count, 1u);
  EXPECT_EQ(store.size(), stored);
}

TEST(Reencode, EmptySubtreeNeedsNoObject) {
  // In either form: a tree may already name the binary empty tree.
  for (const Hash& empty : {object::empty_tree_json_id(), object::empty_tree_id()}) {
    MemoryStore store;
    Tree t;
    t.entries["d"] = TreeEntry{EntryKind::Dir, empty, {}};
    // Only the parent is stored. The empty subtree has to be recognised by its id alone, in either
    // form.
    const Hash json = *store.put(ObjectKind::Tree, object::encode_tree_json(t));
    Reencoder r = Reencoder::forward(store);
    Tree expected;
    expected.entries["d"] = TreeEntry{EntryKind::Dir, object::empty_tree_id(), {}};
    EXPECT_EQ(convert(r, ObjectKind::Tree, json), object::tree_id(expected));
    // The parent is the one tree converted; the empty subtree does not count.
    EXPECT_EQ(r.tree_count, 1u);
    EXPECT_EQ(convert(r, ObjectKind::Tree, object::empty_tree_id()), object::empty_tree_id());
  }
}

TEST(Reencode, MissingSubtree) {
  MemoryStore store;
  const Hash absent = hash::blob_id("absent subtree");
  Tree t;
  t.entries["d"] = TreeEntry{EntryKind::Dir, absent, {}};
  const Hash json = *store.put(ObjectKind::Tree, object::encode_tree_json(t));

  Reencoder r = Reencoder::forward(store);
  EXPECT_EQ(convert(r, ObjectKind::Tree, json), std::nullopt);
  // The parent cannot be written without a new id for its child, so one missing subtree makes both
  // unconvertible.
  EXPECT_TRUE(r.unconvertible.contains(absent) && r.unconvertible.contains(json));

  const Hash given = hash::blob_id("server's id");
  // With an id supplied from outside, the parent can be converted although the subtree itself is
  // still absent.
  Reencoder g = Reencoder::with_given(store, {{absent, given}});
  Tree expected;
  expected.entries["d"] = TreeEntry{EntryKind::Dir, given, {}};
  EXPECT_EQ(convert(g, ObjectKind::Tree, json), object::tree_id(expected));
  EXPECT_EQ(g.given_count, 1u);
}

TEST(Reencode, HistoryRoundTrip) {
  MemoryStore store;
  OldHistory h(store);
  Reencoder r = Reencoder::forward(store);
  const std::optional<Hash> t2 = convert(r, ObjectKind::Tree, h.t1);
  ASSERT_TRUE(t2);
  EXPECT_EQ(r.tree_count, 1u);
  EXPECT_EQ(r.change_count, 2u);
  EXPECT_EQ(r.graph_count, 1u);
  // The two changes, the graph and the tree; the file's blob needs no conversion.
  EXPECT_EQ(r.converted.size(), 4u);

  const Hash a2 = r.id_map.at(h.a1);
  const Hash b2 = r.id_map.at(h.b1);
  EXPECT_EQ(a2, encoding::change_id(h.a));
  // The edit's new id is computed after its references to the genesis change are replaced. a1 is
  // the only id it names, so the mapping can ignore its argument.
  EXPECT_EQ(b2, encoding::change_id(h.b.map_ids([&](const Hash&) { return a2; })));
  auto tree = store.get_tree(*t2);
  ASSERT_TRUE(tree.has_value());
  const Hash g2 = tree->entries.at("f").graph.value();
  EXPECT_EQ(g2, r.id_map.at(h.g1));
  auto g = store.get_graph(g2);
  ASSERT_TRUE(g.has_value()) << g.error().display();
  EXPECT_TRUE(g->changes.contains(a2) && g->changes.contains(b2));
  // A second request finds everything settled.
  EXPECT_EQ(convert(r, ObjectKind::Tree, h.t1), t2);
  // The count staying at 1 shows that the second request was answered from the ids already
  // settled.
  EXPECT_EQ(r.tree_count, 1u);

  // Backwards: the same version-1 ids, the genesis change again as a
  // genesis object.
  Reencoder back = Reencoder::backward(store);
  // Getting exactly t1 back shows that nothing was lost on the way, as any difference in the JSON
  // would give another id.
  EXPECT_EQ(convert(back, ObjectKind::Tree, *t2), h.t1);
  EXPECT_EQ(back.id_map.at(a2), h.a1);

  // A genesis object under its binary id is current going forward.
  Reencoder again = Reencoder::forward(store);
  EXPECT_EQ(convert(again, ObjectKind::Change, a2), a2);
  EXPECT_EQ(again.current_count, 1u);
}

TEST(Reencode, GenesisBackwards) {
  MemoryStore store;
  const Change genesis = encoding::genesis_change("text\n");
  const Hash binary = *graph::store_change(store, genesis);
  Reencoder r = Reencoder::backward(store);
  const Hash text_id = reencode::change_id_for(genesis, true);
  EXPECT_EQ(convert(r, ObjectKind::Change, binary), text_id);
  auto raw = store.get_raw(text_id);
  ASSERT_TRUE(raw.has_value() && raw->has_value());
  // What is stored under the text id is a short genesis object naming the blob, not a JSON change
  // holding the text.
  EXPECT_EQ(**raw, encoding::genesis_object(hash::blob_id("text\n")));
}

TEST(Reencode, ServerDisagrees) {
  MemoryStore store;
  OldHistory h(store);
  const Hash other = hash::blob_id("other");
  // The supplied id contradicts the one computed here from the change itself. That must be an
  // error, not a silent choice of either.
  Reencoder r = Reencoder::with_given(store, {{h.a1, other}});
  auto out = reencode::reencode_object(r, ObjectKind::Change, h.a1);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), hash::short_hex(h.a1) + " converts to " + hash::short_hex(encoding::change_id(h.a)) +
                                    " here, but the server has " + hash::short_hex(other));
  // The disputed id must not be remembered, or later conversions would write it into other
  // objects.
  EXPECT_FALSE(r.id_map.contains(h.a1));
}

TEST(Reencode, DeltasStayDeltasUpToTheirDepth) {
  // 32 is the greatest depth at which a delta is kept as one; at 33 the graph is written out in
  // full.
  for (uint8_t depth : {uint8_t{32}, uint8_t{33}}) {
    MemoryStore store;
    OldHistory h(store, false);
    Graph base;
    ASSERT_TRUE(graph::apply_change(base, h.a1, h.a).has_value());
    const Hash base1 = *store.put(ObjectKind::Graph, graph::encode_graph_json(base));
    const Hash full1 = graph::json_graph_id(h.graph);
    // The delta adds the edit to a base holding only the genesis change. It is stored under the id
    // of the full graph, not under one made from the delta's own bytes, so that id names the graph
    // whichever way it is stored.
    ASSERT_TRUE(store.put_with_id(ObjectKind::Graph, full1, encoding::encode_graph_delta({base1, depth, {h.b1}})));

    Reencoder r = Reencoder::forward(store);
    const std::optional<Hash> id = convert(r, ObjectKind::Graph, full1);
    ASSERT_TRUE(id);
    auto raw = store.get_raw(*id);
    ASSERT_TRUE(raw.has_value() && raw->has_value());
    auto delta = encoding::parse_graph_delta(**raw);
    // The outer value tells whether parsing succeeded; the inner one is empty when the bytes are
    // not a delta.
    ASSERT_TRUE(delta.has_value());
    if (depth == 32) {
      ASSERT_TRUE(delta->has_value());
      EXPECT_EQ((*delta)->depth, 32);
      EXPECT_EQ((*delta)->base, r.id_map.at(base1));
      EXPECT_EQ((*delta)->changes, std::vector<Hash>{r.id_map.at(h.b1)});
    } else {
      EXPECT_FALSE(delta->has_value());
    }
    auto g = store.get_graph(*id);
    ASSERT_TRUE(g.has_value()) << g.error().display();
    // Delta or full, the rebuilt graph must hash to the id it was stored under.
    EXPECT_EQ(encoding::graph_id(*g), *id);
  }
}

TEST(Reencode, LoopsAreRefused) {
  MemoryStore store;
  OldHistory h(store);
  // A delta stored as its own base.
  const Hash self = hash::blob_id("self");
  // put_with_id accepts the id it is given, which makes such a loop possible here. Following bases
  // without a check would never end.
  ASSERT_TRUE(store.put_with_id(ObjectKind::Graph, self, encoding::encode_graph_delta({self, 1, {h.b1}})));
  Reencoder r = Reencoder::forward(store);
  EXPECT_FALSE(reencode::reencode_object(r, ObjectKind::Graph, self).has_value());
}

TEST(Reencode, HexIds) {
  const Hash x = hash::blob_id("x"), y = hash::blob_id("y");
  const std::string qx = "\"" + hash::to_hex(x) + "\"";
  // 65 characters are the opening quote and 64 digits; without the closing quote it is not an id.
  EXPECT_TRUE(reencode::find_hex_ids(qx.substr(0, 65)).empty());
  // One quote shared between two ids: only the first is found.
  const std::string shared = qx + hash::to_hex(y) + "\"";
  // The search goes on after the closing quote, so the second id no longer has an opening quote of
  // its own.
  EXPECT_EQ(reencode::find_hex_ids(shared), std::vector<Hash>{x});
  std::string upper = qx;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(reencode::find_hex_ids(upper).empty());

  const std::string doc = "{\"a\":" + qx + ",\"b\":[" + qx + "]}";
  EXPECT_EQ(reencode::find_hex_ids(doc), (std::vector<Hash>{x, x}));
  // An empty result means nothing would change, either because the id does not occur or because it
  // maps to itself.
  EXPECT_EQ(reencode::rewrite_hex_ids(doc, {{y, x}}), std::nullopt);
  EXPECT_EQ(reencode::rewrite_hex_ids(doc, {{x, x}}), std::nullopt);
  auto rewritten = reencode::rewrite_hex_ids(doc, {{x, y}});
  ASSERT_TRUE(rewritten);
  // Each id is replaced by one of equal length, so the size of the document stays the same.
  EXPECT_EQ(rewritten->size(), doc.size());
  EXPECT_EQ(reencode::find_hex_ids(*rewritten), (std::vector<Hash>{y, y}));
}

TEST(Reencode, ObjectRefs) {
  const Hash blob = hash::blob_id("b"), sub = hash::blob_id("t"), g = hash::blob_id("g");
  Tree t;
  t.entries["a"] = TreeEntry{EntryKind::File, blob, g};
  t.entries["d"] = TreeEntry{EntryKind::Dir, sub, {}};
  auto refs = reencode::object_refs(ObjectKind::Tree, object::encode_tree(t));
  ASSERT_TRUE(refs.has_value());
  // Entries come in name order, and a file gives its blob before its graph.
  EXPECT_EQ(*refs, (std::vector<Hash>{blob, g, sub}));
  refs = reencode::object_refs(ObjectKind::Change, encoding::genesis_object(blob));
  ASSERT_TRUE(refs.has_value());
  // The blob named by a genesis object is not listed.
  EXPECT_TRUE(refs->empty());
  refs = reencode::object_refs(ObjectKind::Graph, encoding::encode_graph_delta({sub, 3, {blob, g}}));
  ASSERT_TRUE(refs.has_value());
  // The base comes first, then the added changes in their order.
  EXPECT_EQ(*refs, (std::vector<Hash>{sub, blob, g}));
  EXPECT_FALSE(reencode::object_refs(ObjectKind::Tree, "garbage").has_value());
}

}  // namespace
}  // namespace trov
