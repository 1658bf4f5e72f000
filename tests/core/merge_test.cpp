/*
 * Checks the three-way merge of texts and the pieces around it: splitting into lines, hunks of one
 * side against the base, and the tests for binary content and conflict markers. merge_texts takes
 * base, ours and theirs as optional bytes, with nullopt for a file that does not exist, and gives
 * a clean or a conflicted outcome. Presence or equality settles some cases with a whole file or
 * none; other texts are merged by line regions, and a disputed region is written out with markers.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/merge.h"

namespace trov::merge {
namespace {

const MergeLabels kLabels{"ours", "base", "theirs"};

using Opt = std::optional<Bytes>;
const Opt none = std::nullopt;

TEST(MergeTexts, PresenceTable) {
  struct Case {
    Opt base, ours, theirs;
    MergeOutcome want;
  };
  // When one side equals the base, the other side wins, even if it deleted the file. A change
  // against a deletion is a conflict that keeps the changed content. Binary content on one side or
  // in the base is enough to rule out a line merge, and the conflict then keeps ours.
  const Case cases[] = {
      {Opt("b"), Opt("x"), Opt("x"), MergeOutcome::clean("x")},            // same edit
      {none, Opt("x"), Opt("x"), MergeOutcome::clean("x")},                // same new file
      {none, Opt("x"), none, MergeOutcome::clean("x")},
      {Opt("b"), Opt("b"), Opt("t"), MergeOutcome::clean("t")},
      {Opt("b"), Opt("b"), none, MergeOutcome::clean(std::nullopt)},
      {Opt("b"), Opt("o"), none, MergeOutcome::conflicted("modified in ours, deleted in theirs", "o")},
      {Opt("b"), none, none, MergeOutcome::clean(std::nullopt)},
      {none, none, none, MergeOutcome::clean(std::nullopt)},
      {none, none, Opt("t"), MergeOutcome::clean("t")},
      {Opt("b"), none, Opt("b"), MergeOutcome::clean(std::nullopt)},
      {Opt("b"), none, Opt("t"), MergeOutcome::conflicted("deleted in ours, modified in theirs", "t")},
      {Opt("b"), Opt("o"), Opt("b"), MergeOutcome::clean("o")},
      {Opt("b"), Opt(Bytes("o\0", 2)), Opt("t"), MergeOutcome::conflicted("binary file changed on both sides", Bytes("o\0", 2))},
      {Opt("\xff"), Opt("o"), Opt("t"), MergeOutcome::conflicted("binary file changed on both sides", "o")},
  };
  int row = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(merge_texts(c.base, c.ours, c.theirs, kLabels), c.want) << "row " << row;
    ++row;
  }
}

TEST(MergeTexts, ConflictBlocks) {
  // One region: ours, base and theirs sections with the caller's labels.
  auto r = merge_texts(Opt("a\nb\nc\n"), Opt("a\nB1\nc\n"), Opt("a\nB2\nc\n"), {"working tree", "base", "changeset"});
  EXPECT_EQ(r, MergeOutcome::conflicted("1 conflicting edit",
                                        "a\n<<<<<<< working tree\nB1\n||||||| base\nb\n=======\nB2\n"
                                        ">>>>>>> changeset\nc\n"));

  // Two regions, plural message; a side without a final newline gets one
  // before the next marker, clean parts stay byte for byte.
  r = merge_texts(Opt("1\n2\n3\n4\n5"), Opt("1x\n2\n3\n4\n5o"), Opt("1y\n2\n3\n4\n5t"), kLabels);
  EXPECT_EQ(r, MergeOutcome::conflicted("2 conflicting edits",
                                        "<<<<<<< ours\n1x\n||||||| base\n1\n=======\n1y\n>>>>>>> theirs\n"
                                        "2\n3\n4\n"
                                        "<<<<<<< ours\n5o\n||||||| base\n5\n=======\n5t\n>>>>>>> theirs\n"));

  // Two new files: everything is one region with an empty base section.
  r = merge_texts(none, Opt("o\n"), Opt("t\n"), kLabels);
  EXPECT_EQ(r, MergeOutcome::conflicted("1 conflicting edit",
                                        "<<<<<<< ours\no\n||||||| base\n=======\nt\n>>>>>>> theirs\n"));

  // Two different insertions at one base line conflict.
  r = merge_texts(Opt("a\nz\n"), Opt("a\no\nz\n"), Opt("a\nt\nz\n"), kLabels);
  // Both insertions replace the same empty base range between a and z, so neither order is chosen
  // and the base section stays empty.
  EXPECT_EQ(r.message, "1 conflicting edit");
  EXPECT_EQ(*r.content, "a\n<<<<<<< ours\no\n||||||| base\n=======\nt\n>>>>>>> theirs\nz\n");
}

TEST(MergeTexts, CleanMerges) {
  // Edits on adjacent, non-overlapping base lines.
  EXPECT_EQ(merge_texts(Opt("a\nb\nc\nd\n"), Opt("A\nb\nc\nd\n"), Opt("a\nB\nc\nd\n"), kLabels),
            MergeOutcome::clean("A\nB\nc\nd\n"));
  // The same insertion on both sides (with other changes apart).
  EXPECT_EQ(merge_texts(Opt("a\nz\n"), Opt("a\nn\nz\nq\n"), Opt("a\nn\nz\n"), kLabels),
            MergeOutcome::clean("a\nn\nz\nq\n"));
  // One side deletes lines, the other edits far away.
  EXPECT_EQ(merge_texts(Opt("1\n2\n3\n4\n5\n6\n"), Opt("1\n4\n5\n6\n"), Opt("1\n2\n3\n4\n5\nsix\n"), kLabels),
            MergeOutcome::clean("1\n4\n5\nsix\n"));
}

TEST(MergeHunks, SideHunksAndApply) {
  // The lines are views, so the text must outlive them, as string literals do.
  auto base = lines("a\nb\nc\n");
  auto side = lines("a\nx\ny\nc\nd\n");
  auto hunks = side_hunks(base, side);
  ASSERT_EQ(hunks.size(), 2u);
  EXPECT_EQ(hunks[0], (MergeHunk{1, 2, {"x\n", "y\n"}}));
  // An empty range is a pure insertion, here past the last base line.
  EXPECT_EQ(hunks[1], (MergeHunk{3, 3, {"d\n"}}));
  EXPECT_EQ(apply_hunks(base, hunks, 0, 3), side);
  EXPECT_EQ(apply_hunks(base, std::span(hunks).subspan(0, 1), 1, 2), (std::vector<BytesView>{"x\n", "y\n"}));
}

TEST(MergeText, Binary) {
  EXPECT_FALSE(is_binary(""));
  EXPECT_FALSE(is_binary("plain text\n"));
  EXPECT_FALSE(is_binary("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  // The search for a zero byte covers the first 8000 bytes, so offset 7999 is the last one that
  // counts.
  Bytes nul_at_7999(9000, 'a'), nul_at_8000(9000, 'a');
  nul_at_7999[7999] = '\0';
  nul_at_8000[8000] = '\0';
  EXPECT_TRUE(is_binary(nul_at_7999));
  EXPECT_FALSE(is_binary(nul_at_8000));  // still valid UTF-8
  // In order: a byte UTF-8 never uses, a cut sequence, an overlong form, a surrogate, a code point
  // above U+10FFFF and another overlong form.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe0\x80\xaf"})
    EXPECT_TRUE(is_binary(bad)) << bad;
  Bytes late_bad(9000, 'a');
  // The UTF-8 check has no such limit and reads past byte 8000.
  late_bad[8500] = '\xfe';
  EXPECT_TRUE(is_binary(late_bad));
}

TEST(MergeText, ConflictMarkers) {
  // An opening marker with a label must come before a closing one with a label; the separator is
  // not needed, as the next case shows. Binary content never counts.
  EXPECT_TRUE(has_conflict_markers("x\n<<<<<<< ours\na\n=======\nb\n>>>>>>> theirs\n"));
  EXPECT_TRUE(has_conflict_markers("<<<<<<< ours\r\na\r\n>>>>>>> theirs\r\n"));
  EXPECT_FALSE(has_conflict_markers("<<<<<<<\na\n=======\nb\n>>>>>>>\n"));
  EXPECT_FALSE(has_conflict_markers(">>>>>>> theirs\n<<<<<<< ours\n"));
  EXPECT_FALSE(has_conflict_markers("<<<<<<< ours\n\xff\n>>>>>>> theirs\n"));
  EXPECT_FALSE(has_conflict_markers(""));
}

TEST(MergeText, Lines) {
  // Each line keeps its line feed, so joining the lines gives back the text, and a final line feed
  // starts no extra empty line.
  EXPECT_EQ(lines("a\nb"), (std::vector<BytesView>{"a\n", "b"}));
  EXPECT_EQ(lines("a\n"), (std::vector<BytesView>{"a\n"}));
  EXPECT_TRUE(lines("").empty());
}

TEST(MergeText, UnifiedDiff) {
  // A hunk range of one line is written without its count.
  EXPECT_EQ(unified_diff("a\n", "b\n", "a/x", "b/x"), "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n");
}

}  // namespace
}  // namespace trov::merge
