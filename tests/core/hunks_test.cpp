#include <gtest/gtest.h>

#include "core/hunks.h"

namespace trov {
namespace {

std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "l" + std::to_string(i) + "\n";
  return out;
}

TEST(Hunks, IdForm) {
  EXPECT_TRUE(is_hunk_id("h00c0ffe"));
  for (std::string_view bad : {"h00C0FFE", "h00c0ff", "x00c0ffe", "h00c0ffee", "H00c0ffe", ""})
    EXPECT_FALSE(is_hunk_id(bad)) << bad;
}

TEST(Hunks, StableIds) {
  EXPECT_EQ(hunks::whole_file_hunk("notes.txt", "", "hello\n"), "ha4f2776");
  EXPECT_NE(hunks::stable_id({"ab", "c"}), hunks::stable_id({"a", "bc"}));

  auto one = hunks::line_hunks("notes.txt", "a\n", "b\n");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (Hunk{"h62eceb4", 0, 1, 0, 1}));

  // The same edit twice in one file: the second is occurrence 1.
  auto two = hunks::line_hunks("notes.txt", "a\nx\ny\na\n", "b\nx\ny\nb\n");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].id, "h62eceb4");
  EXPECT_EQ(two[1].id, "hb0559e2");
  EXPECT_EQ(two[1].old_start, 3u);

  // An untouched hunk keeps its id while the file is edited elsewhere.
  auto a = hunks::line_hunks("f", numbered(0, 20), "new\n" + numbered(0, 10) + "X\n" + numbered(11, 20));
  auto b = hunks::line_hunks("f", numbered(0, 20), numbered(0, 10) + "X\n" + numbered(11, 20));
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[1].id, b[0].id);
  EXPECT_EQ(a[1].old_start, b[0].old_start);
  EXPECT_EQ(a[1].new_start, b[0].new_start + 1);

  EXPECT_TRUE(hunks::line_hunks("f", "same\n", "same\n").empty());
}

TEST(Hunks, UnifiedDiffContext) {
  const std::string old_text = numbered(0, 10);
  std::string new_text = numbered(0, 4) + "changed\n" + numbered(5, 10);
  auto hs = hunks::line_hunks("f.txt", old_text, new_text);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hunks::unified_diff("f.txt", BytesView(old_text), BytesView(new_text), hs),
            "--- a/f.txt\n+++ b/f.txt\n@@ -2,7 +2,7 @@ " + hs[0].id +
                "\n l1\n l2\n l3\n-l4\n+changed\n l5\n l6\n l7\n");

  // Two hunks two lines apart: each shows both lines, once as trailing and
  // once as leading context.
  const std::string o2 = "a\nb\nc\nd\ne\n";
  const std::string n2 = "A\nb\nc\nD\ne\n";
  auto h2 = hunks::line_hunks("g", o2, n2);
  ASSERT_EQ(h2.size(), 2u);
  EXPECT_EQ(hunks::unified_diff("g", BytesView(o2), BytesView(n2), h2),
            "--- a/g\n+++ b/g\n@@ -1,3 +1,3 @@ " + h2[0].id + "\n-a\n+A\n b\n c\n@@ -2,4 +2,4 @@ " + h2[1].id +
                "\n b\n c\n-d\n+D\n e\n");
  // Only the second hunk: its context runs up to the start of the file.
  EXPECT_EQ(hunks::unified_diff("g", BytesView(o2), BytesView(n2), {h2[1]}),
            "--- a/g\n+++ b/g\n@@ -1,5 +1,5 @@ " + h2[1].id + "\n a\n b\n c\n-d\n+D\n e\n");

  EXPECT_EQ(hunks::unified_diff("g", BytesView(o2), BytesView(n2), {}), "");
}

TEST(Hunks, UnifiedDiffEdges) {
  auto nl = hunks::line_hunks("f", "a", "a\nb\n");
  EXPECT_EQ(hunks::unified_diff("f", BytesView("a"), BytesView("a\nb\n"), nl),
            "--- a/f\n+++ b/f\n@@ -1,1 +1,2 @@ " + nl[0].id + "\n-a\n\\ No newline at end of file\n+a\n+b\n");

  auto added = hunks::line_hunks("n", "", "x\ny\n");
  EXPECT_EQ(hunks::unified_diff("n", std::nullopt, BytesView("x\ny\n"), added),
            "--- /dev/null\n+++ b/n\n@@ -0,0 +1,2 @@ " + added[0].id + "\n+x\n+y\n");
  auto deleted = hunks::line_hunks("n", "x\ny\n", "");
  EXPECT_EQ(hunks::unified_diff("n", BytesView("x\ny\n"), std::nullopt, deleted),
            "--- a/n\n+++ /dev/null\n@@ -1,2 +0,0 @@ " + deleted[0].id + "\n-x\n-y\n");

  // A list that does not fit the texts is refused, never read outside them.
  EXPECT_EQ(hunks::unified_diff("n", BytesView("x\n"), BytesView("y\n"), {Hunk{"h0000000", 5, 2, 0, 1}}), "");
}

TEST(Hunks, ApplySelected) {
  const std::string o = "a\nb\nc\nd\ne\n";
  const std::string n = "A\nb\nc\nD\ne\nf";
  auto hs = hunks::line_hunks("p", o, n);
  ASSERT_EQ(hs.size(), 3u);
  EXPECT_EQ(hunks::apply_selected(o, n, hs, {}), o);
  EXPECT_EQ(hunks::apply_selected(o, n, hs, {hs[0].id, hs[1].id, hs[2].id}), n);
  EXPECT_EQ(hunks::apply_selected(o, n, hs, {hs[1].id}), "a\nb\nc\nD\ne\n");
  EXPECT_EQ(hunks::apply_selected(o, n, {}, {"hffffff0"}), o);
}

}  // namespace
}  // namespace trov
