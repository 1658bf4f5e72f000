#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/hunks.h"
#include "tests/temp_dir.h"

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

  // Two hunks two lines apart: their context would overlap, so they share
  // one block that names both.
  const std::string o2 = "a\nb\nc\nd\ne\n";
  const std::string n2 = "A\nb\nc\nD\ne\n";
  auto h2 = hunks::line_hunks("g", o2, n2);
  ASSERT_EQ(h2.size(), 2u);
  EXPECT_EQ(hunks::unified_diff("g", BytesView(o2), BytesView(n2), h2),
            "--- a/g\n+++ b/g\n@@ -1,5 +1,5 @@ " + h2[0].id + " " + h2[1].id + "\n-a\n+A\n b\n c\n-d\n+D\n e\n");
  // Only the second hunk: its context runs up to the start of the file.
  EXPECT_EQ(hunks::unified_diff("g", BytesView(o2), BytesView(n2), {h2[1]}),
            "--- a/g\n+++ b/g\n@@ -1,5 +1,5 @@ " + h2[1].id + "\n a\n b\n c\n-d\n+D\n e\n");

  EXPECT_EQ(hunks::unified_diff("g", BytesView(o2), BytesView(n2), {}), "");

  // Seven equal lines apart, the hunks stay in blocks of their own.
  const std::string o3 = "a\n" + numbered(0, 7) + "b\n";
  const std::string n3 = "A\n" + numbered(0, 7) + "B\n";
  auto h3 = hunks::line_hunks("g", o3, n3);
  ASSERT_EQ(h3.size(), 2u);
  EXPECT_EQ(hunks::unified_diff("g", BytesView(o3), BytesView(n3), h3),
            "--- a/g\n+++ b/g\n@@ -1,4 +1,4 @@ " + h3[0].id + "\n-a\n+A\n l0\n l1\n l2\n@@ -6,4 +6,4 @@ " +
                h3[1].id + "\n l4\n l5\n l6\n-b\n+B\n");
}

TEST(Hunks, ChosenHunksCountTheNewSideFromTheirOwnResult) {
  // Only the second hunk chosen: the new side is the old text with just
  // that hunk applied, so it starts where the old side does.
  const std::string o = "a\nb\nc\nd\n", n = "c\ne\n";
  auto hs = hunks::line_hunks("f", o, n);
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hunks::unified_diff("f", BytesView(o), BytesView(n), {hs[1]}),
            "--- a/f\n+++ b/f\n@@ -1,4 +1,4 @@ " + hs[1].id + "\n a\n b\n c\n-d\n+e\n");
  // A chosen hunk after one that grows the file counts the lines it added.
  const std::string o2 = "a\n" + numbered(0, 8) + "b\n";
  const std::string n2 = "a\nx\ny\n" + numbered(0, 8) + "B\n";
  auto h2 = hunks::line_hunks("f", o2, n2);
  ASSERT_EQ(h2.size(), 2u);
  EXPECT_EQ(hunks::unified_diff("f", BytesView(o2), BytesView(n2), h2),
            "--- a/f\n+++ b/f\n@@ -1,4 +1,6 @@ " + h2[0].id + "\n a\n+x\n+y\n l0\n l1\n l2\n@@ -7,4 +9,4 @@ " +
                h2[1].id + "\n l5\n l6\n l7\n-b\n+B\n");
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

// A random text over a few short lines, so that edits meet repeated lines.
std::string random_text(std::mt19937& rng, size_t max_lines) {
  static const char* kLines[] = {"a\n", "b\n", "c\n", "d\n", "a b\n", "e\n"};
  std::string out;
  const size_t n = rng() % (max_lines + 1);
  for (size_t i = 0; i < n; ++i) out += kLines[rng() % std::size(kLines)];
  if (!out.empty() && rng() % 5 == 0) out.pop_back();  // no final line break
  return out;
}

// The text with a few lines replaced, dropped or added.
std::string edited(std::mt19937& rng, const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
  if (!text.empty() && text.back() != '\n') lines.back().pop_back();
  const size_t edits = 1 + rng() % 3;
  static const char* kNew[] = {"x\n", "y\n", "a\n", "b\n", "z"};
  for (size_t e = 0; e < edits; ++e) {
    const size_t at = lines.empty() ? 0 : rng() % (lines.size() + 1);
    switch (rng() % 3) {
      case 0: lines.insert(lines.begin() + static_cast<ptrdiff_t>(at), kNew[rng() % 4]); break;
      case 1: if (at < lines.size()) lines.erase(lines.begin() + static_cast<ptrdiff_t>(at)); break;
      default: if (at < lines.size()) lines[at] = kNew[rng() % 4]; break;
    }
  }
  std::string out;
  for (const std::string& l : lines) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += l;
  }
  if (rng() % 6 == 0 && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every printed diff of chosen hunks is a patch that git apply and patch
// both take, giving the old text with those hunks applied.
TEST(Hunks, PrintedDiffsApplyAsPatches) {
  constexpr int kCases = 300;
  std::mt19937 rng(1601);
  struct Case {
    std::string old_text, new_text, want, diff;
  };
  std::vector<Case> cases;
  while (cases.size() < kCases) {
    Case c;
    c.old_text = random_text(rng, 14);
    c.new_text = edited(rng, c.old_text);
    const std::string path = "f" + std::to_string(cases.size());
    std::vector<Hunk> all = hunks::line_hunks(path, c.old_text, c.new_text);
    std::vector<Hunk> listed;
    std::set<std::string> chosen;
    for (const Hunk& h : all)
      if (rng() % 3 != 0) {
        listed.push_back(h);
        chosen.insert(h.id);
      }
    if (listed.empty()) continue;
    c.want = hunks::apply_selected(c.old_text, c.new_text, all, chosen);
    c.diff = hunks::unified_diff(path, BytesView(c.old_text), BytesView(c.new_text), listed);
    cases.push_back(std::move(c));
  }
  for (const char* tool : {"git apply", "patch -s -p1"}) {
    test::TempDir dir;
    std::string all;
    for (size_t i = 0; i < cases.size(); ++i) {
      write_file(dir.path() / ("f" + std::to_string(i)), cases[i].old_text);
      all += cases[i].diff;
    }
    write_file(dir.path() / "all.patch", all);
    const std::string cmd = "cd '" + dir.path().string() + "' && " + tool + " < all.patch >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << tool << " refused the patch:\n" << all;
    for (size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(read_file(dir.path() / ("f" + std::to_string(i))), cases[i].want)
          << tool << "\nold:\n" << cases[i].old_text << "\ndiff:\n" << cases[i].diff;
  }
}

// A file of short repetitive stretches between lines of their own, the way
// edits in real files sit between distinct lines.
struct Stretches {
  std::vector<std::string> stretch;  // each a few lines over a small alphabet
  std::string text() const {
    std::string out;
    for (size_t i = 0; i < stretch.size(); ++i) {
      out += stretch[i];
      if (i + 1 < stretch.size())
        for (int k = 0; k < 3; ++k) out += "line " + std::to_string(i) + "." + std::to_string(k) + "\n";
    }
    return out;
  }
};

Stretches random_stretches(std::mt19937& rng, size_t count) {
  Stretches s;
  for (size_t i = 0; i < count; ++i) {
    std::string t = random_text(rng, 8);
    if (!t.empty() && t.back() != '\n') t += '\n';
    s.stretch.push_back(t);
  }
  return s;
}

// An edit at least three unchanged lines away from the hunks of a file
// leaves their ids as they were.
TEST(Hunks, IdsSurviveEditsThreeLinesAway) {
  {
    // The smallest case where the choice between equally short scripts
    // once followed a line added at the end.
    const std::string old_text = "c\nb\nb\n1\n2\n3\n";
    const std::string new_text = "a\nb\nc\nb\n1\n2\n3\n";
    const std::vector<Hunk> before = hunks::line_hunks("f", old_text, new_text);
    std::vector<Hunk> after = hunks::line_hunks("f", old_text, new_text + "y\n");
    ASSERT_EQ(after.size(), before.size() + 1);
    after.pop_back();
    EXPECT_EQ(after, before);
  }
  constexpr int kCases = 2000;
  std::mt19937 rng(1602);
  for (int i = 0; i < kCases; ++i) {
    const Stretches old_file = random_stretches(rng, 4);
    Stretches new_file = old_file;
    // Edits in the stretches 0 and 2, then one more in stretch 1 or 3.
    for (size_t at : {0, 2}) {
      std::string t = edited(rng, new_file.stretch[at]);
      if (!t.empty() && t.back() != '\n') t += '\n';
      new_file.stretch[at] = t;
    }
    const std::vector<Hunk> before = hunks::line_hunks("f", old_file.text(), new_file.text());
    const size_t far = rng() % 2 ? 1 : 3;
    std::string t = edited(rng, new_file.stretch[far]);
    if (!t.empty() && t.back() != '\n') t += '\n';
    new_file.stretch[far] = t;
    const std::vector<Hunk> after = hunks::line_hunks("f", old_file.text(), new_file.text());
    std::set<std::string> ids;
    for (const Hunk& h : after) ids.insert(h.id);
    for (const Hunk& h : before)
      ASSERT_TRUE(ids.contains(h.id)) << "case " << i << ": old\n" << old_file.text() << "new\n" << new_file.text();
  }
}

// What a hunk removes and adds.
std::string key_of(const Hunk& h, const std::string& old_text, const std::string& new_text) {
  auto span = [](const std::string& text, uint64_t start, uint64_t count) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::string out;
    for (uint64_t i = start; i < start + count; ++i) out += lines[i] + "\n";
    return out;
  };
  return span(old_text, h.old_start, h.old_lines) + '\0' + span(new_text, h.new_start, h.new_lines);
}

// After some hunks are recorded, the hunks left keep their ids (where no
// recorded hunk made the same edit: the ids of identical edits count their
// occurrences, and recording the first one makes the next one the first).
TEST(Hunks, IdsSurviveRecordingOtherHunks) {
  constexpr int kCases = 2000;
  std::mt19937 rng(1603);
  for (int i = 0; i < kCases; ++i) {
    const std::string old_text = random_text(rng, 14);
    const std::string new_text = edited(rng, edited(rng, old_text));
    const std::vector<Hunk> all = hunks::line_hunks("f", old_text, new_text);
    std::set<std::string> chosen, chosen_keys;
    std::vector<const Hunk*> left;
    for (const Hunk& h : all) {
      if (rng() % 2) {
        chosen.insert(h.id);
        chosen_keys.insert(key_of(h, old_text, new_text));
      } else {
        left.push_back(&h);
      }
    }
    const Bytes mid = hunks::apply_selected(old_text, new_text, all, chosen);
    const std::vector<Hunk> now = hunks::line_hunks("f", mid, new_text);
    std::set<std::string> now_ids;
    for (const Hunk& h : now) now_ids.insert(h.id);
    EXPECT_EQ(now.size(), left.size()) << "case " << i;
    for (const Hunk* h : left)
      if (!chosen_keys.contains(key_of(*h, old_text, new_text)))
        EXPECT_TRUE(now_ids.contains(h->id)) << "case " << i << ": old\n" << old_text << "|\nnew\n" << new_text << "|";
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace trov
