/*
 * Checks how deleted and added files are paired as renames. Each test stores contents, lists the
 * changes, runs detect_renames and reads the old path set on the added entries. Identical contents
 * are matched, then similar ones by their share of common lines, with limits for binary files and
 * for the number of pairs. Entries are marked in place and none is removed, so an index keeps
 * meaning the same file.
 */
#include <gtest/gtest.h>

#include "core/renames.h"
#include "core/store.h"

namespace trov {
namespace {

// Indexes passed to from() follow the order of the deleted() and added() calls.
struct Files {
  MemoryStore store;
  std::vector<FileChange> changes;

  FileRef blob(BytesView content) { return FileRef{*store.put_blob(content), false, false, {}}; }
  void deleted(std::string path, BytesView content) { changes.push_back({std::move(path), blob(content), {}, {}, {}}); }
  void added(std::string path, BytesView content) { changes.push_back({std::move(path), {}, blob(content), {}, {}}); }
  std::optional<std::string> from(size_t i) const { return changes[i].renamed_from; }
  void detect() {
    auto r = changeset::detect_renames(store, changes);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
};

std::string lines(std::initializer_list<const char*> ls) {
  std::string out;
  for (const char* l : ls) out += std::string(l) + "\n";
  return out;
}

TEST(Renames, Similarity) {
  // Two empty texts count as equal, although there are no lines to take a share of.
  EXPECT_EQ(changeset::similarity("", ""), 1.0f);
  // Two of four lines in common give exactly 0.5, which a float holds without rounding. A fifth
  // line on one side brings it below.
  EXPECT_EQ(changeset::similarity(lines({"a", "b", "c", "d"}), lines({"a", "b", "x", "y"})), 0.5f);
  EXPECT_LT(changeset::similarity(lines({"a", "b", "c", "d"}), lines({"a", "b", "x", "y", "z"})), 0.5f);
  // A lone carriage return ends a line too.
  EXPECT_EQ(changeset::similarity("a\rb\r", "a\rc\r"), 0.5f);
  EXPECT_EQ(changeset::similarity("a\r\nb", "a\r\nb"), 1.0f);
}

TEST(Renames, ExactMoves) {
  Files f;
  f.deleted("one", "same\n");
  f.deleted("two", "same\n");
  f.added("three", "same\n");
  f.deleted("e1", "");
  f.added("e2", "");
  f.detect();
  // Both "one" and "two" match; the earlier is taken and "two" remains a plain deletion. Empty
  // files are paired as well.
  EXPECT_EQ(f.from(2), "one");
  EXPECT_EQ(f.from(4), "e1");
  EXPECT_FALSE(f.from(0) || f.from(1) || f.from(3));
  EXPECT_EQ(f.changes.size(), 5u);
}

TEST(Renames, SimilarPairsAtTheThreshold) {
  Files f;
  f.deleted("half", lines({"a", "b", "c", "d"}));
  f.added("half2", lines({"a", "b", "x", "y"}));
  f.deleted("less", lines({"p", "q", "r", "s"}));
  f.added("less2", lines({"p", "q", "1", "2", "3"}));
  f.detect();
  // The threshold itself counts as similar: 0.5 is paired, anything less is not.
  EXPECT_EQ(f.from(1), "half");
  EXPECT_EQ(f.from(3), std::nullopt);
}

TEST(Renames, EarliestOfEquallySimilarWins) {
  Files f;
  f.deleted("first", lines({"a", "b", "c", "d"}));
  f.deleted("second", lines({"a", "b", "e", "f"}));
  f.added("new", lines({"a", "b", "x", "y"}));
  f.detect();
  EXPECT_EQ(f.from(2), "first");
}

TEST(Renames, BinaryAndTooManyPairs) {
  Files f;
  // The length is given because the literal contains a NUL, where the string would otherwise end.
  // One of two lines is shared, which would be enough to pair text files.
  f.deleted("bin", std::string("a\0b\nc\n", 6));
  f.added("bin2", std::string("a\0b\nd\n", 6));
  f.detect();
  EXPECT_EQ(f.from(1), std::nullopt);

  // 51 x 50 pairs: only exact moves are found.
  Files g;
  // These files share two of three lines and would pair if they were compared. Entries 0 to 50 are
  // deletions, 51 to 100 additions, and 101 is the exact copy of "d7".
  for (int i = 0; i < 51; ++i) g.deleted("d" + std::to_string(i), lines({"common", "x"}) + std::to_string(i) + "\n");
  for (int i = 0; i < 50; ++i) g.added("a" + std::to_string(i), lines({"common", "x"}) + "other" + std::to_string(i) + "\n");
  g.added("moved", lines({"common", "x"}) + "7\n");
  g.detect();
  for (size_t i = 51; i < 101; ++i) EXPECT_EQ(g.from(i), std::nullopt);
  EXPECT_EQ(g.from(101), "d7");
}

TEST(Renames, MissingBlobFails) {
  Files f;
  f.deleted("old", lines({"a", "b"}));
  // The new file's blob was never stored, so its text cannot be read. That is reported, not taken
  // as a file without a match.
  f.changes.push_back({"new", {}, FileRef{hash::blob_id("never stored"), false, false, {}}, {}, {}});
  auto r = changeset::detect_renames(f.store, f.changes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Missing);
}

}  // namespace
}  // namespace trov
