#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/diff.h"

namespace trov::diff {
namespace {

// One character per token.
std::vector<uint32_t> toks(std::string_view s) { return {s.begin(), s.end()}; }

// "=n" equal, "-n" delete, "+n" insert, "~n/m" replace.
std::string show(const std::vector<DiffOp>& ops) {
  std::string out;
  for (const DiffOp& op : ops) {
    if (!out.empty()) out += ' ';
    switch (op.tag) {
      case Tag::Equal: out += "=" + std::to_string(op.old_len); break;
      case Tag::Delete: out += "-" + std::to_string(op.old_len); break;
      case Tag::Insert: out += "+" + std::to_string(op.new_len); break;
      case Tag::Replace: out += "~" + std::to_string(op.old_len) + "/" + std::to_string(op.new_len); break;
    }
    out += "@" + std::to_string(op.old_index) + "," + std::to_string(op.new_index);
  }
  return out;
}

std::string diff_of(std::string_view a, std::string_view b) {
  auto ta = toks(a), tb = toks(b);
  return show(diff_ids(ta, tb));
}

size_t lcs(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

// The ops cover both sequences in order, equal runs hold equal tokens, and
// the script is a shortest one.
void check_script(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                  const std::vector<DiffOp>& ops) {
  size_t i = 0, j = 0;
  for (const DiffOp& op : ops) {
    ASSERT_EQ(op.old_index, i);
    ASSERT_EQ(op.new_index, j);
    if (op.tag == Tag::Equal) {
      ASSERT_EQ(op.old_len, op.new_len);
      for (size_t k = 0; k < op.old_len; ++k) ASSERT_EQ(a[i + k], b[j + k]);
    }
    if (op.tag == Tag::Delete) {
      ASSERT_EQ(op.new_len, 0u);
    }
    if (op.tag == Tag::Insert) {
      ASSERT_EQ(op.old_len, 0u);
    }
    ASSERT_TRUE(op.old_len + op.new_len > 0);
    i += op.old_len;
    j += op.new_len;
  }
  ASSERT_EQ(i, a.size());
  ASSERT_EQ(j, b.size());
  ASSERT_EQ(equal_count(ops), lcs(a, b));
  for (size_t k = 1; k < ops.size(); ++k) {
    // after grouping, non-equal runs are separated by equal runs
    ASSERT_TRUE(ops[k].tag == Tag::Equal || ops[k - 1].tag == Tag::Equal);
  }
}

TEST(Diff, RandomScriptsAreShortestAndCoverBoth) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::uniform_int_distribution<int> len(0, 14), sym(0, round % 3 == 0 ? 1 : 3);
    std::vector<uint32_t> a(len(rng)), b;
    for (auto& x : a) x = sym(rng);
    if (round % 2) {
      b = a;  // an edited copy
      for (int e = len(rng) / 4; e >= 0 && !b.empty(); --e) {
        size_t at = rng() % b.size();
        if (rng() % 2) b.erase(b.begin() + at); else b.insert(b.begin() + at, sym(rng));
      }
    } else {
      b.resize(len(rng));
      for (auto& x : b) x = sym(rng);
    }
    SCOPED_TRACE(round);
    check_script(a, b, diff_ids(a, b));
    if (HasFatalFailure()) return;
  }
}

// The tie-breaks decide change and hunk ids: these scripts must not move.
TEST(Diff, GoldenScripts) {
  struct Case {
    const char* a;
    const char* b;
    const char* ops;
  };
  const Case cases[] = {
      {"", "", ""},
      {"", "ab", "+2@0,0"},
      {"ab", "", "-2@0,0"},
      {"abc", "abc", "=3@0,0"},
      {"abc", "axc", "=1@0,0 ~1/1@1,1 =1@2,2"},
      {"abc", "acb", "=1@0,0 +1@1,1 =1@1,2 -1@2,3"},
      {"abcd", "cdab", "+2@0,0 =2@0,2 -2@2,4"},
      {"ab", "ba", "+1@0,0 =1@0,1 -1@1,2"},
      {"abab", "baba", "+1@0,0 =3@0,1 -1@3,4"},
      {"xaaay", "xaay", "=3@0,0 -1@3,3 =1@4,3"},
      {"xay", "xaaay", "=2@0,0 +2@2,2 =1@2,4"},
      {"abcabc", "abc", "=3@0,0 -3@3,3"},
      {"a", "b", "~1/1@0,0"},
      {"abcdef", "azcyef", "=1@0,0 ~1/1@1,1 =1@2,2 ~1/1@3,3 =2@4,4"},
  };
  for (const Case& c : cases) EXPECT_EQ(diff_of(c.a, c.b), c.ops) << c.a << " -> " << c.b;
}

TEST(Diff, CompactionSlidesRunsUpAndJoinsThem) {
  // Runs are slid up, then down: a deletion or insertion inside a block of
  // equal tokens ends at the bottom of the block, as one run.
  auto a = toks("xaaaay");
  auto b = toks("xaay");
  std::vector<DiffOp> raw{{Tag::Equal, 0, 1, 0, 1}, {Tag::Delete, 1, 1, 1, 0}, {Tag::Equal, 2, 1, 1, 1},
                          {Tag::Delete, 3, 1, 2, 0}, {Tag::Equal, 4, 2, 2, 2}};
  compact(raw, a, b);
  EXPECT_EQ(show(group_replacements(raw)), "=3@0,0 -2@3,3 =1@5,3");
  EXPECT_EQ(show(diff_ids(a, b)), "=3@0,0 -2@3,3 =1@5,3");
  // An insertion split around an equal token.
  a = toks("ab");
  b = toks("xaxb");
  raw = {{Tag::Insert, 0, 0, 0, 1}, {Tag::Equal, 0, 1, 1, 1}, {Tag::Insert, 1, 0, 2, 1}, {Tag::Equal, 1, 1, 3, 1}};
  compact(raw, a, b);
  EXPECT_EQ(show(group_replacements(raw)), "+1@0,0 =1@0,1 +1@1,2 =1@1,3");
  a = toks("{ab}{ab}");
  b = toks("{ab}{ab}{ab}");
  EXPECT_EQ(show(diff_ids(a, b)), "=8@0,0 +4@8,8");
  // A delete and an insert that come to touch form one replacement.
  a = toks("xaby");
  b = toks("xcy");
  EXPECT_EQ(show(diff_ids(a, b)), "=1@0,0 ~2/1@1,1 =1@3,2");
}

TEST(Diff, LinesAndTokens) {
  EXPECT_EQ(split_lines("").size(), 0u);
  EXPECT_EQ(split_lines("a"), (std::vector<BytesView>{"a"}));
  EXPECT_EQ(split_lines("a\n"), (std::vector<BytesView>{"a\n"}));
  EXPECT_EQ(split_lines("a\nb"), (std::vector<BytesView>{"a\n", "b"}));
  EXPECT_EQ(split_lines("\n\r\n"), (std::vector<BytesView>{"\n", "\r\n"}));

  // "b" and "b\n" are different lines.
  auto a = split_lines("a\nb");
  auto b = split_lines("a\nb\n");
  EXPECT_EQ(show(diff_lines(a, b)), "=1@0,0 ~1/1@1,1");

  std::vector<std::string> ws{"x", "y", "z"}, wt{"x", "z"};
  EXPECT_EQ(show(diff_tokens<std::string>(ws, wt)), "=1@0,0 -1@1,1 =1@2,1");
}

// Lines get the ids a map from line to first-seen number gives, whether
// their hashes spread or all collide, so that diff_lines scripts what
// diff_tokens over the same lines would.
TEST(Diff, LineIdsNumberLinesAsFirstMet) {
  std::mt19937 rng(7);
  const std::vector<std::string> pool{"", "\n", "a\n", "a", "b\n", "ab\n", "abcdefgh\n", "abcdefghi\n",
                                      "abcdefgh", "\0\n", std::string(40, 'x') + "\n", std::string(41, 'x') + "\n"};
  const LineHash collide = [](BytesView) -> uint64_t { return 42; };
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> sa(rng() % 30), sb(rng() % 30);
    for (auto& l : sa) l = pool[rng() % pool.size()];
    for (auto& l : sb) l = pool[rng() % pool.size()];
    const std::vector<BytesView> a(sa.begin(), sa.end()), b(sb.begin(), sb.end());
    std::unordered_map<BytesView, uint32_t> seen;
    LineIds want;
    for (BytesView l : a) want.a.push_back(seen.try_emplace(l, static_cast<uint32_t>(seen.size())).first->second);
    for (BytesView l : b) want.b.push_back(seen.try_emplace(l, static_cast<uint32_t>(seen.size())).first->second);
    for (LineHash h : {LineHash{}, collide}) {
      const LineIds got = line_ids(a, b, h);
      EXPECT_EQ(got.a, want.a) << round;
      EXPECT_EQ(got.b, want.b) << round;
    }
    EXPECT_EQ(diff_lines(a, b), diff_tokens<BytesView>(a, b)) << round;
  }
}

// Long sequences with nothing in common are one replacement, found without
// the search; one token in common anywhere, with ids dense or spread out,
// and the search runs.
TEST(Diff, LongSequencesWithNothingInCommonAreReplacedWhole) {
  struct Case {
    uint32_t step;   // distance between ids: 1 dense, large spread out
    bool share;      // a token of `a` stands in the middle of `b`
  };
  for (const Case c : {Case{1, false}, Case{1, true}, Case{100003, false}, Case{100003, true}}) {
    std::vector<uint32_t> a, b;
    for (uint32_t i = 0; i < 100; ++i) a.push_back(i * c.step);
    for (uint32_t i = 100; i < 200; ++i) b.push_back(i * c.step);
    if (c.share) b[50] = a[30];
    const std::vector<DiffOp> ops = diff_ids(a, b);
    if (c.share) {
      EXPECT_EQ(equal_count(ops), 1u) << c.step;
    } else {
      EXPECT_EQ(show(ops), "~100/100@0,0") << c.step;
    }
  }
}

TEST(Diff, DeepInputUsesNoRecursion) {
  // Completely different long inputs drive the divide and conquer deep.
  std::vector<uint32_t> a(5000), b(5000);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<uint32_t>(i % 2);
    b[i] = static_cast<uint32_t>(i % 3 == 0 ? 0 : 2);
  }
  auto ops = diff_ids(a, b);
  size_t i = 0, j = 0;
  for (const DiffOp& op : ops) {
    i += op.old_len;
    j += op.new_len;
  }
  EXPECT_EQ(i, a.size());
  EXPECT_EQ(j, b.size());
}

TEST(UnifiedDiff, Fixtures) {
  struct Case {
    const char* old_text;
    const char* new_text;
    const char* want;
  };
  const Case cases[] = {
      // one-line file: bare line numbers
      {"a\n", "b\n", "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n"},
      // added line in an empty old text
      {"", "x\ny\n", "--- a/f\n+++ b/f\n@@ -0,0 +1,2 @@\n+x\n+y\n"},
      // deleted everything
      {"x\n", "", "--- a/f\n+++ b/f\n@@ -1 +0,0 @@\n-x\n"},
      // missing final newline on both sides
      {"a\nb", "a\nc",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n"
       "\\ No newline at end of file\n"},
      // adding the final newline
      {"a", "a\n", "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n"},
      // identical texts: headers only
      {"same\n", "same\n", "--- a/f\n+++ b/f\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(unified_diff(c.old_text, c.new_text, "a/f", "b/f"), c.want) << c.old_text;
}

TEST(UnifiedDiff, ContextAndHunkSplitting) {
  std::string old_text, new_text;
  for (int i = 1; i <= 20; ++i) {
    old_text += "l" + std::to_string(i) + "\n";
    new_text += (i == 5 || i == 16 ? "L" : "l") + std::to_string(i) + "\n";
  }
  // Two changes ten lines apart: two hunks with three lines of context.
  EXPECT_EQ(unified_diff(old_text, new_text, "a/f", "b/f"),
            "--- a/f\n+++ b/f\n"
            "@@ -2,7 +2,7 @@\n l2\n l3\n l4\n-l5\n+L5\n l6\n l7\n l8\n"
            "@@ -13,7 +13,7 @@\n l13\n l14\n l15\n-l16\n+L16\n l17\n l18\n l19\n");
  // Changes six lines apart share one hunk.
  new_text.clear();
  for (int i = 1; i <= 20; ++i) new_text += (i == 5 || i == 12 ? "L" : "l") + std::to_string(i) + "\n";
  EXPECT_EQ(unified_diff(old_text, new_text, "x", "y"),
            "--- x\n+++ y\n"
            "@@ -2,14 +2,14 @@\n l2\n l3\n l4\n-l5\n+L5\n l6\n l7\n l8\n l9\n l10\n l11\n-l12\n+L12\n l13\n l14\n l15\n");
}

}  // namespace
}  // namespace trov::diff
