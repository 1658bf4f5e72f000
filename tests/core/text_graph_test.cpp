#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "core/change_encoding.h"
#include "core/diff.h"
#include "tests/core/text_fixture.h"

namespace trov {
namespace {

using text_fixture::History;
using text_fixture::short_id;

std::optional<Change> diff_of(History& h, const Graph& g, BytesView text, bool binary = false) {
  auto r = graph::diff_text(g, h.cache, text, binary);
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r ? *r : std::nullopt;
}

TEST(TextGraph, MarkerLines) {
  struct Case {
    BytesView line;
    std::optional<char> kind;
  };
  const Case cases[] = {
      {"<<<<<<<", '<'},          {"<<<<<<< label\n", '<'}, {"=======\n", '='},   {">>>>>>>\r\n", '>'},
      {"======= x", '='},        {"<<<<<<<\r", {}},        {"<<<<<<<<\n", {}},   {"=======x\n", {}},
      {"<<<<<<", {}},            {"", {}},                 {">>>>>>>\r\nx", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(graph::is_conflict_marker_line(c.line), c.kind) << c.line;
}

TEST(TextGraph, FirstTextIsAGenesisChange) {
  History h;
  Graph g;
  auto c = diff_of(h, g, "abc\ndef");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, encoding::genesis_change("abc\ndef"));
  EXPECT_TRUE(c->is_genesis());
  EXPECT_EQ(diff_of(h, g, ""), std::nullopt);
}

TEST(TextGraph, SameTextGivesNothing) {
  History h;
  Graph g;
  h.edit(g, "a\nb\n");
  EXPECT_EQ(diff_of(h, g, "a\nb\n"), std::nullopt);
}

// Typing again a line (or a whole file) that was deleted must give a change
// that is not the applied one it repeats, or the edit would be lost.
TEST(TextGraph, RetypingDeletedTextIsANewChange) {
  for (const char* start : {"", "a\n"}) {
    History h;
    Graph g;
    if (*start) h.edit(g, start);
    const std::string with = std::string(start) + "x\n";
    for (int round = 0; round < 3; ++round) {
      Hash typed = h.edit(g, with);
      EXPECT_EQ(h.render(g).text, with);
      h.edit(g, start);
      EXPECT_EQ(h.render(g).text, start);
      EXPECT_TRUE(g.changes.contains(typed));
    }
    h.edit(g, with);
    EXPECT_EQ(h.render(g).text, with);
  }
}

TEST(TextGraph, ReplacingALine) {
  History h;
  Graph g;
  Hash base = h.edit(g, "a\nb\nc\n");
  auto c = diff_of(h, g, "a\nB\nc\n");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->ops.size(), 2u);
  EXPECT_EQ(c->ops[0], Op(Insert{{Pos{base, 2}}, {Pos{base, 2}}, 0, 2}));
  // The deletion starts inside the piece: no edges.
  EXPECT_EQ(c->ops[1], Op(Delete{base, 2, 4, {}}));
  EXPECT_EQ(c->deps, std::vector<Hash>{base});
  EXPECT_EQ(c->content, "B\n");

  // Deleting from a piece's first byte carries its live incoming edges.
  auto d = diff_of(h, g, "b\nc\n");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->ops.size(), 1u);
  EXPECT_EQ(d->ops[0], Op(Delete{base, 0, 2, {Edge{ROOT, Pos{base, 0}, base}}}));

  // A final line without a line break: adding one replaces that line.
  Graph g2;
  Hash b2 = h.edit(g2, "x\ny");
  auto e = diff_of(h, g2, "x\ny\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ops[0], Op(Insert{{Pos{b2, 2}}, {Pos{b2, 2}}, 0, 2}));
  EXPECT_EQ(e->ops[1], Op(Delete{b2, 2, 3, {}}));
}

TEST(TextGraph, BinaryReplacesEverything) {
  History h;
  Graph g;
  Hash a = h.edit(g, Bytes("\0\1\2", 3), true);
  Hash b = h.edit(g, Bytes("\0\1\2\3", 4), true);  // hung in front, then the old bytes deleted
  EXPECT_EQ(h.render(g, false, true).text, Bytes("\0\1\2\3", 4));
  auto c = diff_of(h, g, Bytes("\7", 1), true);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->ops.size(), 2u);
  EXPECT_EQ(c->ops[0], Op(Insert{{ROOT}, {Pos{b, 0}}, 0, 1}));
  EXPECT_EQ(c->ops[1], Op(Delete{b, 0, 4, {Edge{ROOT, Pos{b, 0}, b}}}));
  auto empty = diff_of(h, g, "", true);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->ops.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Delete>(empty->ops[0]));
  EXPECT_TRUE(empty->content.empty());
  (void)a;
}

TEST(TextGraph, RandomEditsRoundTrip) {
  std::mt19937 rng(11);
  const char* words[] = {"a\n", "b\n", "c\n", "a\n", "}\n", "\n", "tail"};
  for (int run = 0; run < 40; ++run) {
    History h;
    Graph g;
    std::vector<std::string> lines;
    for (int step = 0; step < 12; ++step) {
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        size_t at = lines.empty() ? 0 : rng() % (lines.size() + 1);
        if (!lines.empty() && rng() % 3 == 0 && at < lines.size()) {
          lines.erase(lines.begin() + static_cast<long>(at));
        } else {
          lines.insert(lines.begin() + static_cast<long>(at), words[rng() % 6]);
        }
      }
      std::string text;
      for (auto& l : lines) text += l;
      if (rng() % 5 == 0) text += "tail";
      auto c = diff_of(h, g, text);
      if (c) h.add(g, *c);
      auto r = h.render(g);
      ASSERT_EQ(r.text, text) << "run " << run << " step " << step;
      ASSERT_TRUE(r.conflicts.empty());
      if (text.ends_with("tail")) {
        // drop the tail again so the line list stays the truth
        c = diff_of(h, g, text.substr(0, text.size() - 4));
        if (c) h.add(g, *c);
      }
    }
  }
}

// Two changes made apart from one base that hang lines at one place.
struct OrderConflict {
  History h;
  Graph g;
  Hash x, a, b;
  OrderConflict() {
    x = h.edit(g, "x\ny\n");
    Graph base = g;
    auto ca = diff_of(h, base, "x\na\ny\n");
    auto cb = diff_of(h, base, "x\nb\ny\n");
    a = h.add(g, *ca);
    b = h.add(g, *cb);
  }
  // The lines of a, b in piece order.
  std::string first() const { return a < b ? "a\n" : "b\n"; }
  std::string second() const { return a < b ? "b\n" : "a\n"; }
};

TEST(TextGraph, UntouchedConflictGivesNothing) {
  OrderConflict c;
  std::string text = c.h.render(c.g).text;
  EXPECT_EQ(diff_of(c.h, c.g, text), std::nullopt);
  // Labels the user rewrote do not count.
  std::string relabelled = "x\n<<<<<<< mine\n" + c.first() + "=======\n" + c.second() + ">>>>>>> yours\ny\n";
  EXPECT_EQ(diff_of(c.h, c.g, relabelled), std::nullopt);
}

TEST(TextGraph, ResolvingAnOrderConflict) {
  OrderConflict c;
  // Keep both lines in piece order, markers gone: a connect orders them.
  auto r = diff_of(c.h, c.g, "x\n" + c.first() + c.second() + "y\n");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->ops.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Connect>(r->ops[0]));
  c.h.add(c.g, *r);
  auto t = c.h.render(c.g);
  EXPECT_EQ(t.text, "x\n" + c.first() + c.second() + "y\n");
  EXPECT_TRUE(t.conflicts.empty());
}

TEST(TextGraph, EditsInsideKeptMarkersMakeNoConnects) {
  OrderConflict c;
  // A line added at the end of the second side: the sides stay unordered.
  std::string text = "x\n<<<<<<< l\n" + c.first() + "=======\n" + c.second() + "new\n>>>>>>> l\ny\n";
  auto r = diff_of(c.h, c.g, text);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->ops.size(), 1u);
  const Insert& ins = std::get<Insert>(r->ops[0]);
  EXPECT_EQ(ins.up.size(), 1u);
  EXPECT_EQ(ins.down.size(), 1u);
  Hash id = c.h.add(c.g, *r);
  auto t = c.h.render(c.g);
  EXPECT_EQ(t.text, "x\n<<<<<<< " + short_id(std::min(c.a, c.b)) + "\n" + c.first() + "=======\n" + c.second() +
                        "new\n>>>>>>> " + short_id(std::max(c.a, c.b)) + ", " + short_id(id) + "\ny\n");
  ASSERT_EQ(t.conflicts.size(), 1u);
}

struct DeleteConflict {
  History h;
  Graph g;
  Hash base, d, k;
  DeleteConflict() {
    base = h.edit(g, "x\nl1\nl2\ny\n");
    Graph b = g;
    auto cd = diff_of(h, b, "x\ny\n");
    auto ck = diff_of(h, b, "x\nk\nl1\nl2\ny\n");
    d = h.add(g, *cd);
    k = h.add(g, *ck);
  }
};

TEST(TextGraph, ResolvingADeleteConflict) {
  {
    // Keep the text: a connect into it, depending on the deleter.
    DeleteConflict c;
    EXPECT_EQ(diff_of(c.h, c.g, c.h.render(c.g).text), std::nullopt);
    auto r = diff_of(c.h, c.g, "x\nk\nl1\nl2\ny\n");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->ops.size(), 1u);
    EXPECT_EQ(r->ops[0], Op(Connect{Pos{c.k, 2}, Pos{c.base, 2}}));
    EXPECT_TRUE(std::find(r->deps.begin(), r->deps.end(), c.d) != r->deps.end());
    c.h.add(c.g, *r);
    auto t = c.h.render(c.g);
    EXPECT_EQ(t.text, "x\nk\nl1\nl2\ny\n");
    EXPECT_TRUE(t.conflicts.empty());
  }
  {
    // Drop it: a delete carrying k's live edge into it.
    DeleteConflict c;
    auto r = diff_of(c.h, c.g, "x\nk\ny\n");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->ops.size(), 1u);
    EXPECT_EQ(r->ops[0], Op(Delete{c.base, 2, 8, {Edge{Pos{c.k, 2}, Pos{c.base, 2}, c.k}}}));
    c.h.add(c.g, *r);
    auto t = c.h.render(c.g);
    EXPECT_EQ(t.text, "x\nk\ny\n");
    EXPECT_TRUE(t.conflicts.empty());
  }
}

}  // namespace
}  // namespace trov

namespace trov {
namespace {

// The diff's tie-breaks decide which bytes a change keeps, and so its id:
// these ids must not move.
TEST(TextGraph, GoldenChangeIds) {
  History h;
  Graph g;
  Hash a = h.edit(g, "a\nb\na\nb\n");
  // A repeated block added to a repetitive text goes at its end.
  auto added = diff_of(h, g, "a\nb\na\nb\na\nb\n");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->ops, std::vector<Op>{Op(Insert{{Pos{a, 8}}, {}, 0, 4})});
  Hash b = h.edit(g, "a\nb\na\nb\na\nb\n");
  Hash c = h.edit(g, "b\na\nb\nx\n");
  EXPECT_EQ(hash::to_hex(a), "a21139155fb95b75e55a9503bafd5cccc05bcb5a7ca47c09473838b28a2b057b");
  EXPECT_EQ(hash::to_hex(b), "ac83c23f1899a76b10d40df5deba4c29e4a5126bcbb4e7ea45aa78f6697fd0c5");
  EXPECT_EQ(hash::to_hex(c), "cee65099a9055e261f1027149857c5302369ab41730becab3c20e1e614a449b6");
  EXPECT_EQ(h.render(g).text, "b\na\nb\nx\n");
}

}  // namespace
}  // namespace trov

namespace trov {
namespace {

TEST(TextGraph, InsertingBeforeAKeptDeleteConflict) {
  DeleteConflict c;
  auto r = diff_of(c.h, c.g, "x\nk\nnew\nl1\nl2\ny\n");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->ops.size(), 1u);
  EXPECT_EQ(r->ops[0], Op(Insert{{Pos{c.k, 2}}, {Pos{c.base, 2}}, 0, 4}));
  // The new text keeps the deleted lines knowingly.
  EXPECT_TRUE(std::find(r->deps.begin(), r->deps.end(), c.d) != r->deps.end());
  c.h.add(c.g, *r);
  auto t = c.h.render(c.g);
  EXPECT_EQ(t.text, "x\nk\nnew\nl1\nl2\ny\n");
  EXPECT_TRUE(t.conflicts.empty());
}

// Edits that would settle a conflict while its markers stay: the marker
// lines no longer stand for a conflict of the graph, and every line is kept
// as the user wrote it.
TEST(TextGraph, MarkersThatNoLongerStandForAConflictAreText) {
  using Text = std::function<std::string(const OrderConflict&)>;
  const Text cases[] = {
      // A line added inside the first side.
      [](const OrderConflict& c) { return "x\n<<<<<<< l\n" + c.first() + "new\n=======\n" + c.second() + ">>>>>>> l\ny\n"; },
      // One side's line gone and a line added after the block.
      [](const OrderConflict& c) { return "x\n<<<<<<< l\n" + c.first() + "=======\n>>>>>>> l\nnew\ny\n"; },
      // The separator typed twice.
      [](const OrderConflict& c) { return "x\n<<<<<<< l\n" + c.first() + "=======\n=======\n" + c.second() + ">>>>>>> l\ny\n"; },
  };
  for (const Text& make : cases) {
    OrderConflict c;
    const std::string text = make(c);
    auto r = diff_of(c.h, c.g, text);
    ASSERT_TRUE(r);
    c.h.add(c.g, *r);
    auto t = c.h.render(c.g);
    EXPECT_EQ(t.text, text);
    EXPECT_TRUE(t.conflicts.empty());
  }
}

}  // namespace
}  // namespace trov

namespace trov {
namespace {

// Sides edit one base apart; their changes meet in one graph, and the
// conflicted text is then edited into any text without markers: the graph
// must give exactly that text afterwards, with no conflict left.
TEST(TextGraph, AnyTextAfterMergedEditsIsRecorded) {
  std::mt19937 rng(5);
  auto edit = [&](const std::string& text) {
    std::vector<std::string> lines;
    for (BytesView l : diff::split_lines(text)) lines.emplace_back(l);
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
      const size_t at = lines.empty() ? 0 : rng() % (lines.size() + 1);
      const std::string line(1, static_cast<char>('a' + rng() % 5));
      if (lines.empty() || rng() % 3 == 0) {
        lines.insert(lines.begin() + static_cast<long>(std::min(at, lines.size())), line + "\n");
      } else if (at < lines.size()) {
        if (rng() % 2) {
          lines.erase(lines.begin() + static_cast<long>(at));
        } else {
          lines[at] = line + "\n";
        }
      }
    }
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
  };
  auto without_markers = [](const std::string& text) {
    std::string out;
    for (BytesView l : diff::split_lines(text))
      if (!graph::is_conflict_marker_line(l)) out += l;
    return out;
  };
  for (int run = 0; run < 400; ++run) {
    History h;
    Graph g;
    std::string base;
    for (int n = 1 + static_cast<int>(rng() % 7); n > 0; --n) base += std::string(1, 'a' + rng() % 5) + "\n";
    h.edit(g, base);
    // Rounds of two or three sides, the first being ours, whose changes the
    // others join; each round starts from the text the last one recorded.
    for (int round = 0; round < 3; ++round) {
      std::vector<Graph> sides(2 + (run + round) % 2, g);
      std::vector<Hash> theirs_ids;
      for (size_t side = 0; side < sides.size(); ++side) {
        std::string text = base;
        for (int n = 0; n < 2; ++n) {
          text = edit(text);
          if (auto c = diff_of(h, sides[side], text)) {
            Hash id = h.add(sides[side], *c);
            if (side > 0) theirs_ids.push_back(id);
          }
        }
      }
      Graph ours = sides[0];
      for (const Hash& id : theirs_ids)
        ASSERT_TRUE(graph::apply_change(ours, id, **h.store.get_change(id)).has_value());
      const std::string rendered = h.render(ours).text;
      const std::string wanted = rng() % 3 ? edit(without_markers(rendered)) : without_markers(rendered);
      if (without_markers(wanted) != wanted) break;
      if (auto c = diff_of(h, ours, wanted)) h.add(ours, *c);
      const RenderedText after = h.render(ours);
      ASSERT_EQ(after.text, wanted) << "run " << run << " round " << round << "\nrendered:\n" << rendered;
      ASSERT_TRUE(after.conflicts.empty()) << "run " << run << " round " << round;
      g = ours;
      base = wanted;
    }
  }
}

}  // namespace
}  // namespace trov

namespace trov {
namespace {

// Text brought back by a change that knew of its deletion, then cut by new
// text typed inside it: the rest after the cut stays alive, with no delete
// conflict, since the new change knows of the deletion as well.
TEST(TextGraph, TypingInsideTextThatWasBroughtBack) {
  History h;
  Graph g;
  Hash base = h.edit(g, "a\nb\nc\nd\n");
  Hash del = h.edit(g, "a\nd\n");
  h.add(g, Change{{base, del}, {Connect{Pos{base, 2}, Pos{base, 2}}}, ""});
  RenderedText back = h.render(g);
  ASSERT_EQ(back.text, "a\nb\nc\nd\n");
  ASSERT_TRUE(back.conflicts.empty());

  auto typed = diff_of(h, g, "a\nb\nx\nc\nd\n");
  ASSERT_TRUE(typed);
  EXPECT_NE(std::find(typed->deps.begin(), typed->deps.end(), del), typed->deps.end());
  h.add(g, *typed);
  RenderedText after = h.render(g);
  EXPECT_EQ(after.text, "a\nb\nx\nc\nd\n");
  EXPECT_TRUE(after.conflicts.empty());
}

}  // namespace
}  // namespace trov
