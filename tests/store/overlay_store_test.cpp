// The overlay store keeps what is written to it in memory, reads through to
// the store beneath, and resolves graph deltas across both.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/change_encoding.h"
#include "core/graph_delta.h"
#include "core/graph_encoding.h"
#include "core/graph_store.h"
#include "server/store/overlay_store.h"

namespace trov {
namespace {

// The op's 0 and text.size() take in the whole of `content`, so both must come from the same
// string.
Change insert_at_root(const std::string& text) {
  Change c;
  c.ops.emplace_back(Insert{{ROOT}, {}, 0, text.size()});
  c.content = text;
  return c;
}

// A chain of `n` deltas over the empty graph, each adding one change: the
// changes and the first delta in `changes_to`, the rest of the deltas in
// `deltas_to`. Gives the top graph's id and the graph itself.
std::pair<Hash, Graph> delta_chain(size_t n, const Store& changes_to, const Store& deltas_to) {
  Graph g;
  Hash base = graph::empty_graph_id();
  for (size_t i = 0; i < n; ++i) {
    Change c = insert_at_root(fmt::format("piece {}\n", i));
    Hash cid = *graph::store_change(changes_to, c);
    EXPECT_TRUE(graph::apply_change(g, cid, c));
    // The id is the hash of the graph encoded whole, not of the delta's bytes. Resolving the delta
    // rebuilds the graph, and the result has to match this id.
    Hash id = object::hash_object(ObjectKind::Graph, encoding::encode_graph(g));
    const Store& to = i == 0 ? changes_to : deltas_to;
    // The number counts the deltas beneath and is held at 32: a chain of 33 ends on 32, and in a
    // chain of 34 the last two both say 32. The top delta's number alone therefore does not tell
    // the two lengths apart.
    EXPECT_TRUE(to.put_with_id(ObjectKind::Graph, id,
                               encoding::encode_graph_delta({base, uint8_t(std::min<size_t>(i, 32)), {cid}})));
    base = id;
  }
  return {base, g};
}

TEST(OverlayStore, WritesStayInTheOverlayAndTheFirstBytesWin) {
  MemoryStore inner;
  const Hash below = *inner.put_blob("below");
  OverlayStore o(inner);
  const Hash a = *o.put_blob("same");
  // Equal bytes give an equal id, so the second write adds no entry and the size stays at 1.
  EXPECT_EQ(*o.put_blob("same"), a);
  EXPECT_EQ(o.size(), 1u);
  // `fixed` is the hash of neither "first" nor "second": put_with_id takes the id as given. The
  // second write reports success yet changes nothing.
  const Hash fixed = object::hash_object(ObjectKind::Blob, "x");
  ASSERT_TRUE(o.put_with_id(ObjectKind::Blob, fixed, "first"));
  ASSERT_TRUE(o.put_with_id(ObjectKind::Blob, fixed, "second"));
  EXPECT_EQ(*o.get_blob(fixed), "first");
  EXPECT_EQ(*o.get_blob(below), "below");

  Tree t;
  t.entries["f"] = TreeEntry{EntryKind::File, a, std::nullopt};
  const Hash tree = *o.put_tree(t);
  EXPECT_EQ(*o.get_tree(tree), t);
  const Change c = insert_at_root("text\n");
  const Hash cid = *graph::store_change(o, c);
  EXPECT_EQ(*o.get_change(cid).value(), c);
  Graph g;
  ASSERT_TRUE(graph::apply_change(g, cid, c));
  const Hash gid = *graph::put_graph(o, g);
  EXPECT_EQ(*o.get_graph(gid), g);
  EXPECT_EQ(inner.size(), 1u) << "the store beneath never sees a write";

  const Hash nowhere = object::hash_object(ObjectKind::Blob, "nowhere");
  // An absent id is no error for get_raw, which succeeds with an empty value, while get_blob turns
  // it into a missing error with the kind and id.
  EXPECT_EQ(*o.get_raw(nowhere), std::nullopt);
  auto missing = o.get_blob(nowhere);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CoreError::missing("blob", nowhere));
  EXPECT_TRUE(o.prefetch(std::vector<Hash>{nowhere, a}));
}

TEST(OverlayStore, AGenesisObjectExpandsFromItsBlobInTheOverlay) {
  MemoryStore inner;
  OverlayStore o(inner);
  const Hash blob = *o.put_blob("all of it\n");
  const Change genesis = encoding::genesis_change("all of it\n");
  const Hash cid = encoding::change_id(genesis);
  // The object stored under the change's id is made from the blob's hash alone, so get_change has
  // to load that blob to rebuild the change.
  ASSERT_TRUE(o.put_with_id(ObjectKind::Change, cid, encoding::genesis_object(blob)));
  EXPECT_EQ(*o.get_change(cid).value(), genesis);

  const Hash orphan = encoding::change_id(encoding::genesis_change("gone"));
  ASSERT_TRUE(o.put_with_id(ObjectKind::Change, orphan,
                            encoding::genesis_object(object::hash_object(ObjectKind::Blob, "gone"))));
  auto r = o.get_change(orphan);
  ASSERT_FALSE(r);
  // The error names the absent blob, not the change that was asked for.
  EXPECT_EQ(r.error(), CoreError::missing("graph object", object::hash_object(ObjectKind::Blob, "gone")));
}

TEST(OverlayStore, DeltasResolveAcrossBothLevelsWithinTheChainLimit) {
  struct Case {
    size_t length;
    bool resolves;
  };
  // Lengths 33 and 34 sit on either side of the limit. For both, only the lowest delta is in
  // `inner`, so a walk down from `top` stays in the overlay until its last step.
  for (const Case c : {Case{1, true}, Case{33, true}, Case{34, false}}) {
    SCOPED_TRACE(c.length);
    MemoryStore inner;
    OverlayStore o(inner);
    // The changes and the bottom delta live beneath, the rest in the overlay.
    auto [top, g] = delta_chain(c.length, inner, o);
    auto r = o.get_graph(top);
    if (c.resolves) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, g);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(),
                CoreError::corrupt(fmt::format("graph {} is a delta chain without end", hash::short_hex(top))).display());
    }
  }
}

TEST(OverlayStore, ADeltaWithoutItsBaseOrThatRebuildsAnotherGraphFails) {
  MemoryStore inner;
  OverlayStore o(inner);
  const Change c = insert_at_root("one\n");
  const Hash cid = *graph::store_change(o, c);
  const Hash lost = object::hash_object(ObjectKind::Graph, "not stored anywhere");
  const Hash top = object::hash_object(ObjectKind::Graph, "top");
  // The change is stored and only the base is absent, so the error must name `lost`, not `top`.
  ASSERT_TRUE(o.put_with_id(ObjectKind::Graph, top, encoding::encode_graph_delta({lost, 1, {cid}})));
  auto r = o.get_graph(top);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::missing("graph object", lost));

  const Hash liar = object::hash_object(ObjectKind::Graph, "liar");
  // Base and change can both be resolved here, so the delta does rebuild a graph; it fails because
  // that graph does not hash to `liar`, an id made from unrelated text.
  ASSERT_TRUE(o.put_with_id(ObjectKind::Graph, liar, encoding::encode_graph_delta({graph::empty_graph_id(), 0, {cid}})));
  r = o.get_graph(liar);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            CoreError::corrupt(fmt::format("graph {} does not rebuild to its hash", hash::short_hex(liar))).display());
}

}  // namespace
}  // namespace trov
