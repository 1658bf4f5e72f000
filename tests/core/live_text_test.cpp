/*
 * Checks the text rendered from a graph of changes: plain text, the marker layouts for order and
 * delete conflicts, the spans that tie output to changes, and the error for content that is too
 * short. A History turns each new text into a change, applies it to the graph it is given and
 * returns the id, while its cache serves the graph functions. Concurrent edits are diffed against
 * one shared base and then added to a single merged graph, so neither side knows of the other.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/core/text_fixture.h"

namespace trov {
namespace {

using text_fixture::History;
using text_fixture::short_id;

TEST(LiveText, CleanAndEmptyGraphs) {
  History h;
  Graph g;
  auto r = h.render(g);
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(r.conflicts.empty());
  h.edit(g, "one\ntwo\n");
  // The last line has no line feed, and the render must not add one.
  h.edit(g, "one\n2\ntwo\nthree");
  r = h.render(g);
  EXPECT_EQ(r.text, "one\n2\ntwo\nthree");
  EXPECT_TRUE(r.conflicts.empty());
}

// Two changes made apart from one base, each hanging text at one place.
struct Concurrent {
  History h;
  Graph base, merged;
  std::vector<Hash> ids;  // ascending

  Concurrent(std::string base_text, std::vector<std::string> edits) {
    h.edit(base, base_text);
    merged = base;
    for (const std::string& e : edits) {
      Graph g = base;
      // The edit goes to a copy, so base stays unchanged for the diff below and for the next edit.
      Hash id = h.edit(g, e);
      h.add(merged, **graph::diff_text(base, h.cache, e, false));
      // Ids follow the order of the edits, not hash order, so ids[i] belongs to edits[i] and the
      // tests compare hashes to learn which side leads.
      ids.push_back(id);
    }
  }
};

TEST(LiveText, OrderConflictOfTwoSides) {
  Concurrent c("x\ny\n", {"x\nb\ny\n", "x\na\ny\n"});
  // The side whose piece comes first in piece order (smaller change id) leads.
  const Hash first = std::min(c.ids[0], c.ids[1]), second = std::max(c.ids[0], c.ids[1]);
  const std::string first_line = first == c.ids[0] ? "b\n" : "a\n";
  const std::string second_line = first == c.ids[0] ? "a\n" : "b\n";
  auto r = c.h.render(c.merged);
  EXPECT_EQ(r.text, "x\n<<<<<<< " + short_id(first) + "\n" + first_line + "=======\n" + second_line + ">>>>>>> " +
                        short_id(second) + "\ny\n");
  ASSERT_EQ(r.conflicts.size(), 1u);
  // One id list per side; the flag is false here and true for a delete conflict.
  EXPECT_EQ(r.conflicts[0], (GraphConflict{{{first}, {second}}, false}));

  // Without markers only the leading side's line stays, unless the third argument asks for both.
  EXPECT_EQ(c.h.render(c.merged, false).text, "x\n" + first_line + "y\n");
  EXPECT_EQ(c.h.render(c.merged, false, true).text, "x\n" + first_line + second_line + "y\n");
  // Two changes with one name: the name stands once.
  auto same = [](const Hash&) { return std::string("me"); };
  EXPECT_EQ(c.h.render(c.merged, true, false, same).text,
            "x\n<<<<<<< me\n" + first_line + "=======\n" + second_line + ">>>>>>> me\ny\n");
}

TEST(LiveText, OrderConflictOfThreeSides) {
  Concurrent c("x\ny\n", {"x\n1\ny\n", "x\n2\ny\n", "x\n3\ny\n"});
  std::vector<std::pair<Hash, std::string>> sides{{c.ids[0], "1\n"}, {c.ids[1], "2\n"}, {c.ids[2], "3\n"}};
  std::sort(sides.begin(), sides.end());
  auto r = c.h.render(c.merged);
  // With three sides each separator names the side below it and the closing marker is bare; with
  // two, the closing marker names the second side.
  EXPECT_EQ(r.text, "x\n<<<<<<< " + short_id(sides[0].first) + "\n" + sides[0].second + "======= " +
                        short_id(sides[1].first) + "\n" + sides[1].second + "======= " + short_id(sides[2].first) +
                        "\n" + sides[2].second + ">>>>>>>\ny\n");
  ASSERT_EQ(r.conflicts.size(), 1u);
  EXPECT_EQ(r.conflicts[0].sides.size(), 3u);
}

TEST(LiveText, MarkersAlwaysStartALine) {
  // Both sides end the file without a line feed.
  Concurrent c("x\n", {"x\na", "x\nb"});
  const bool a_first = c.ids[0] < c.ids[1];
  const std::string s0 = a_first ? "a" : "b", s1 = a_first ? "b" : "a";
  const Hash first = std::min(c.ids[0], c.ids[1]), second = std::max(c.ids[0], c.ids[1]);
  EXPECT_EQ(c.h.render(c.merged).text, "x\n<<<<<<< " + short_id(first) + "\n" + s0 + "\n=======\n" + s1 +
                                           "\n>>>>>>> " + short_id(second) + "\n");
}

TEST(LiveText, DeleteConflict) {
  History h;
  Graph base;
  h.edit(base, "x\nl1\nl2\ny\n");
  Graph d = base, k = base, both = base;
  Hash dk = h.edit(d, "x\ny\n");          // deletes l1 and l2
  Hash kk = h.edit(k, "x\nk\nl1\nl2\ny\n");  // hangs k before l1, unaware
  h.add(both, **graph::diff_text(base, h.cache, "x\ny\n", false));
  h.add(both, **graph::diff_text(base, h.cache, "x\nk\nl1\nl2\ny\n", false));
  auto r = h.render(both);
  // Only l1 and l2 are disputed, so k stands outside the block. The deleting side has nothing to
  // show, which leaves its section empty.
  EXPECT_EQ(r.text, "x\nk\n<<<<<<< deleted by " + short_id(dk) + "\n=======\nl1\nl2\n>>>>>>> kept by " +
                        short_id(kk) + "\ny\n");
  ASSERT_EQ(r.conflicts.size(), 1u);
  EXPECT_EQ(r.conflicts[0], (GraphConflict{{{dk}, {kk}}, true}));
  EXPECT_EQ(h.render(both, false).text, "x\nk\nl1\nl2\ny\n");
}

TEST(LiveText, AnnotatedSpans) {
  History h;
  Graph g;
  Hash a = h.edit(g, "one\ntwo\n");
  Hash b = h.edit(g, "one\nnew\ntwo\n");
  auto t = graph::annotated_text(g, h.cache, RenderOptions{nullptr, true, false});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "one\nnew\ntwo\n");
  // A span holds the change, the offset in the output, and the start and end in that change's
  // content: "two\n" sits at output 8 and is bytes 4 to 8 of a.
  EXPECT_EQ(t->spans, (std::vector<Span>{{a, 0, 0, 4}, {b, 4, 0, 4}, {a, 8, 4, 8}}));
}

TEST(LiveText, MissingContentIsCorrupt) {
  History h;
  Graph g;
  Change c;
  c.ops.emplace_back(Insert{{ROOT}, {}, 0, 3});
  c.content = "abc";
  Hash id = h.add(g, c);
  // Claim more of the change than its content holds.
  g.vertices.clear();
  g.vertices.insert(Vertex{id, 0, 5});
  auto r = graph::render_text(g, h.cache, RenderOptions{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "graph change " + short_id(id) + " is shorter than 5");
}

}  // namespace
}  // namespace trov
