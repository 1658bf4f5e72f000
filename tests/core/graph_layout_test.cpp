// Laying a file graph out as one line of text, and the stretch of it that a
// change edits.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/graph_layout.h"
#include "tests/core/text_fixture.h"

namespace trov {
namespace {

using text_fixture::History;

// Ten lines of three bytes: line k (from 0) is bytes 3k to 3k+2, positions
// 6k+1 to 6k+5, the place before it 6k.
std::string ten(int changed = -1, const std::string& with = "") {
  std::string out;
  for (int i = 0; i < 10; ++i) out += i == changed ? with : fmt::format("l{}\n", i);
  return out;
}

struct Fixture {
  History h;
  Graph g;
  Fixture() { h.edit(g, ten()); }

  // The span of the change that turns the text into `text`, not applied.
  std::optional<EditSpan> span_of(const LineLayout& l, const std::string& text) {
    auto c = graph::diff_text(g, h.cache, text, false);
    EXPECT_TRUE(c && *c);
    Hash id = *graph::store_change(h.store, **c);
    return graph::edit_span(l, {{id, std::make_shared<const Change>(**c)}});
  }
};

TEST(LineLayout, EditsArePlacedWhereTheyTouchTheText) {
  Fixture f;
  auto layout = graph::line_layout(f.g);
  ASSERT_TRUE(layout);
  ASSERT_TRUE(layout->linear);
  struct Case {
    std::string name;
    std::string text;
    uint64_t lo, hi;  // the span lies within
  };
  const Case cases[] = {
      {"a line replaced", ten(2, "X2\n"), 12, 18},
      {"a line removed", ten(5, ""), 30, 36},
      {"a line added before the first", "new\n" + ten(), 0, 1},
      {"a line added at the end", ten() + "l10\n", 59, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = f.span_of(*layout, c.text);
    ASSERT_TRUE(s);
    EXPECT_LE(c.lo, s->start);
    EXPECT_LE(s->start, s->end);
    EXPECT_LE(s->end, c.hi);
  }
}

TEST(LineLayout, DeletedTextKeepsItsPlaceAndConcurrentInsertsAreNotOneLine) {
  Fixture f;
  f.h.edit(f.g, ten(4, ""));  // line 4 deleted: its bytes sit at place 24
  auto layout = graph::line_layout(f.g);
  ASSERT_TRUE(layout && layout->linear);
  // Replacing old line 5 (now at bytes 12 to 14, positions 25 to 29).
  std::string text = f.h.render(f.g).text;
  text.replace(12, 3, "X5\n");
  auto s = f.span_of(*layout, text);
  ASSERT_TRUE(s);
  EXPECT_GE(s->start, 24u);
  EXPECT_LE(s->end, 30u);

  // Two changes that insert at the same place without knowing each other:
  // their order is open, so the graph is not one line of text.
  Graph both = f.g;
  for (const char* line : {"A\n", "B\n"}) {
    std::string t = f.h.render(f.g).text;
    auto c = graph::diff_text(f.g, f.h.cache, t.insert(3, line), false);
    ASSERT_TRUE(c && *c);
    f.h.add(both, **c);
  }
  auto open = graph::line_layout(both);
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->linear);
  EXPECT_FALSE(graph::edit_span(*open, {}));
}

}  // namespace
}  // namespace trov
