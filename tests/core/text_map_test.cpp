/*
 * Checks how a graph's live text is laid out as numbered places, and which span of that layout a
 * change touches. A graph with a hole in it gives the layout through text_map, and footprint then
 * measures hand-made operations against it. In the layout live byte n has the number 2n+1 and the
 * gap before it 2n, so an insertion between two bytes has a number of its own.
 */
#include <gtest/gtest.h>

#include "core/change_encoding.h"
#include "core/text_map.h"
#include "tests/core/text_fixture.h"

namespace trov {
namespace {

using text_fixture::History;

ChangePtr make(Change c) { return std::make_shared<const Change>(std::move(c)); }

// A 24-byte file whose bytes 10..14 are deleted: live bytes 0..9 and 10..19.
struct Deleted {
  History h;
  Graph g;
  Hash gen, del;
  Deleted() {
    Change c = encoding::genesis_change("0123456789DEAD0123456789");
    gen = h.add(g, c);
    Change d;
    d.deps = {gen};
    d.ops.emplace_back(Delete{gen, 10, 14, {}});
    del = h.add(g, d);
  }
  std::optional<Footprint> fp(std::vector<Op> ops) {
    Change c;
    c.deps = {gen};
    c.ops = std::move(ops);
    c.content = "new";
    // The id is just the hash of "x", not of the change; the operations passed in refer to gen or
    // del, not to it.
    std::vector<std::pair<Hash, ChangePtr>> list{{hash::blob_id("x"), make(c)}};
    return graph::footprint(graph::text_map(g)->value(), list);
  }
};

TEST(TextMap, PlacesAndGaps) {
  Deleted d;
  auto m = graph::text_map(d.g);
  ASSERT_TRUE(m && *m);
  const TextMap& map = **m;
  EXPECT_EQ(map.total, 20u);
  ASSERT_EQ(map.places.size(), 3u);
  // First live byte, end of the piece within its change, then the span in doubled numbers: ten
  // live bytes from 0 span 0 to 20.
  EXPECT_EQ(map.places.at({d.gen, 0}), (Place{0, 10, 0, 20}));
  // The dead piece sits in the gap between live bytes 9 and 10.
  EXPECT_EQ(map.places.at({d.gen, 10}), (Place{std::nullopt, 14, 20, 20}));
  EXPECT_EQ(map.places.at({d.gen, 14}), (Place{10, 24, 20, 40}));
}

TEST(TextMap, NoMapWithoutOneCleanText) {
  History h;
  Graph base;
  h.edit(base, "x\ny\n");
  Graph g = base;
  h.add(g, **graph::diff_text(base, h.cache, "x\na\ny\n", false));
  h.add(g, **graph::diff_text(base, h.cache, "x\nb\ny\n", false));
  EXPECT_EQ(*graph::text_map(g), std::nullopt);
  // A graph with no text still has a map, of length 0; the conflict above gives no map, though the
  // call succeeds.
  Graph empty;
  auto m = graph::text_map(empty);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->total, 0u);
}

TEST(TextMap, Footprints) {
  Deleted d;
  const Pos start{d.gen, 0};
  EXPECT_EQ(d.fp({Insert{{ROOT}, {start}, 0, 1}}), Footprint(0, 1));
  // Both bounds are included: position 5 lies between byte 4 (2*4+1 = 9) and byte 5 (11).
  EXPECT_EQ(d.fp({Insert{{Pos{d.gen, 5}}, {Pos{d.gen, 5}}, 0, 1}}), Footprint(9, 11));
  EXPECT_EQ(d.fp({Insert{{Pos{d.gen, 24}}, {}, 0, 1}}), Footprint(39, 40));
  EXPECT_EQ(d.fp({Delete{d.gen, 3, 7, {}}}), Footprint(7, 13));
  // Across the dead piece: live bytes 8..9, the gap, live bytes 10..11.
  EXPECT_EQ(d.fp({Delete{d.gen, 8, 16, {}}}), Footprint(17, 23));
  EXPECT_EQ(d.fp({Delete{d.gen, 20, 30, {}}}), std::nullopt);   // past the vertex
  EXPECT_EQ(d.fp({Delete{d.del, 0, 1, {}}}), std::nullopt);     // no place of that change
  EXPECT_EQ(d.fp({Connect{Pos{d.gen, 2}, Pos{d.gen, 30}}}), std::nullopt);
  EXPECT_EQ(d.fp({}), std::nullopt);

  // Positions inside projected changes contribute nothing.
  Change a;
  a.ops.emplace_back(Insert{{ROOT}, {}, 0, 1});
  a.content = "a";
  Change b;
  b.deps = {hash::blob_id("a")};
  b.ops.emplace_back(Insert{{Pos{hash::blob_id("a"), 1}}, {Pos{hash::blob_id("a"), 0}}, 0, 1});
  b.content = "b";
  std::vector<std::pair<Hash, ChangePtr>> list{{hash::blob_id("a"), make(b)}};
  EXPECT_EQ(graph::footprint(graph::text_map(d.g)->value(), list), std::nullopt);
}

TEST(TextMap, LiveRanges) {
  Deleted d;
  auto r = graph::live_ranges(d.g, {d.gen});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<Piece>{{d.gen, 0, 10}, {d.gen, 14, 24}}));
  // Edges cut a change into pieces; alive neighbours join again.
  History h;
  Graph g;
  Hash a = h.edit(g, "one\ntwo\n");
  h.edit(g, "one\nnew\ntwo\n");
  // The insertion cuts the change at byte 4, yet 0 to 4 and 4 to 8 come back as one range: the
  // other change's bytes between them do not count.
  EXPECT_EQ(*graph::live_ranges(g, {a}), (std::vector<Piece>{{a, 0, 8}}));
  EXPECT_TRUE(graph::live_ranges(g, {})->empty());
}

}  // namespace
}  // namespace trov
