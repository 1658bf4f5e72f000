/*
 * Replays one side's recorded change of a file onto another tip with changeset::rebase_graph.
 * Repo.file makes a base, Repo.record turns an edit of that base into a FileChange holding the new
 * file reference and the ids of its graph changes, and the tests pass the other side's new_ as the
 * tip. The outcome is read from the merged content, the conflict list and the entry's flags.
 */
#include <gtest/gtest.h>

#include "core/graph_rebase.h"
#include "core/graph_store.h"
#include "tests/core/changeset_fixture.h"

namespace trov {
namespace {

using changeset_fixture::LABELS;
using changeset_fixture::Repo;

// rebase_graph answers on two levels: the outer value is missing on an error, the inner one when
// the graph route does not apply. Both count as failures here, and an empty RebasedFile is
// returned so that the calling test can go on.
RebasedFile rebased(Repo& r, const FileChange& c, const std::optional<FileRef>& tip) {
  auto out = changeset::rebase_graph(r.store, c, tip, LABELS);
  EXPECT_TRUE(out.has_value()) << out.error().display();
  EXPECT_TRUE(out.has_value() && out->has_value()) << "the graph route should apply";
  return out && *out ? **out : RebasedFile{};
}

TEST(GraphRebase, EditsOfBothSidesCombine) {
  Repo r;
  const FileRef base = r.file("a\nb\nc\n");
  const FileChange ours = r.record("f", base, "a\nB\nc\n");
  const FileChange theirs = r.record("f", base, "a\nb\nC\n");
  ASSERT_EQ(ours.ops.size(), 1u);

  RebasedFile out = rebased(r, ours, theirs.new_);
  EXPECT_TRUE(out.conflicts.empty());
  ASSERT_TRUE(out.entry && out.entry->graph);
  EXPECT_EQ(r.content(*out.entry), "a\nB\nC\n");
  auto g = r.store.get_graph(*out.entry->graph);
  ASSERT_TRUE(g.has_value());
  // The merged graph holds the changes of both sides under their recorded ids; the replay does not
  // give them new ones.
  EXPECT_TRUE(g->changes.contains(ours.ops[0]) && g->changes.contains(theirs.ops[0]));

  // A tip without a graph whose content is the base builds the same genesis
  // change, so the changes replay on it.
  out = rebased(r, ours, base);
  EXPECT_EQ(r.content(*out.entry), "a\nB\nc\n");
}

TEST(GraphRebase, ChangesTheTipHoldsGiveNoEntry) {
  Repo r;
  const FileRef base = r.file("a\nb\n");
  const FileChange ours = r.record("f", base, "a\nx\nb\n");
  // Taken after recording, so the comparison below shows that the rebase itself stored nothing.
  const size_t stored = r.store.size();
  // The tip is the result of the very change being replayed, so nothing is left to apply and
  // neither an entry nor a conflict comes back.
  RebasedFile out = rebased(r, ours, ours.new_);
  EXPECT_EQ(out, RebasedFile{});
  EXPECT_EQ(r.store.size(), stored);
}

TEST(GraphRebase, DoesNotApply) {
  Repo r;
  const FileRef base = r.file("a\nb\n");
  FileChange ours = r.record("f", base, "a\nB\n");
  // Another tip content: the genesis change differs and the deps are missing.
  auto out = changeset::rebase_graph(r.store, ours, r.file("other\n"), LABELS);
  ASSERT_TRUE(out.has_value());
  // Not applying is a success without a value, which callers must tell apart from an error.
  EXPECT_FALSE(out->has_value());
  // A change that the store lacks.
  ours.ops = {hash::blob_id("no such change")};
  // The tip is the matching base again, so the unknown change id alone makes the route not apply.
  out = changeset::rebase_graph(r.store, ours, base, LABELS);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->has_value());
  // Other errors are returned: the tip's blob is not a readable graph source.
  FileRef broken = base;
  broken.graph = *r.store.put(ObjectKind::Graph, "not a graph");
  // Here the outer value is missing: a graph id that leads to unreadable bytes is an error, even
  // though the tip's content still equals the base.
  EXPECT_FALSE(changeset::rebase_graph(r.store, r.record("f", base, "a\nC\n"), broken, LABELS).has_value());
}

TEST(GraphRebase, SamePlaceConflict) {
  Repo r;
  const FileRef base = r.file("a\nb\nc\n");
  const FileChange ours = r.record("f", base, "a\nX\nc\n");
  const FileChange theirs = r.record("f", base, "a\nY\nc\n");
  RebasedFile out = rebased(r, ours, theirs.new_);
  ASSERT_EQ(out.conflicts.size(), 1u);
  const Conflict& c = out.conflicts[0];
  EXPECT_EQ(c.path, "f");
  // Either side may be named first, so both wordings are accepted.
  EXPECT_TRUE(c.reason == "changeset and tip edited the same place" ||
              c.reason == "tip and changeset edited the same place")
      << c.reason;
  EXPECT_EQ(c.theirs, theirs.ops);
  const Bytes text = r.content(*out.entry);
  // The marker labels do not vary with the wording of the reason: changeset opens the block and
  // tip closes it.
  EXPECT_NE(text.find("<<<<<<< changeset"), Bytes::npos) << text;
  EXPECT_NE(text.find(">>>>>>> tip"), Bytes::npos) << text;
}

TEST(GraphRebase, DeleteConflict) {
  Repo r;
  const FileRef base = r.file("x\nl1\nl2\ny\n");
  const FileChange theirs = r.record("f", base, "x\ny\n");
  // The new line k sits directly before l1, so this change builds on a line that the tip has
  // deleted without knowing of the deletion.
  const FileChange ours = r.record("f", base, "x\nk\nl1\nl2\ny\n");
  RebasedFile out = rebased(r, ours, theirs.new_);
  ASSERT_EQ(out.conflicts.size(), 1u);
  EXPECT_EQ(out.conflicts[0].reason, "tip deleted lines that changeset still builds on");
  EXPECT_EQ(out.conflicts[0].theirs, theirs.ops);
}

TEST(GraphRebase, LinksAndBinaryContentHaveNoMarkers) {
  Repo r;
  const FileRef base = r.file("target-a");
  FileChange ours = r.record("l", base, "target-b", {}, true);
  const FileChange theirs = r.record("l", base, "target-c", {}, true);
  RebasedFile out = rebased(r, ours, theirs.new_);
  ASSERT_EQ(out.conflicts.size(), 1u);
  EXPECT_TRUE(out.entry->link);
  EXPECT_FALSE(out.entry->exec);
  const Bytes text = r.content(*out.entry);
  // The conflict is still reported, but the content is one side's whole target, since markers
  // would make a link point nowhere useful.
  EXPECT_TRUE(text == "target-b" || text == "target-c") << text;

  // The explicit length 5 is needed: without it the string would end at the leading NUL and be
  // empty.
  const FileRef bin = r.file(std::string("\0a\nb\n", 5));
  const FileChange b1 = r.record("b", bin, std::string("\0a\nX\n", 5));
  const FileChange b2 = r.record("b", bin, std::string("\0a\nY\n", 5));
  out = rebased(r, b1, b2.new_);
  ASSERT_EQ(out.conflicts.size(), 1u);
  EXPECT_EQ(r.content(*out.entry).find("<<<<<<<"), Bytes::npos);
}

// The bit merges separately from the content: the tip's value stands unless the changeset itself
// changed the bit from the base.
TEST(GraphRebase, ExecutableBit) {
  Repo r;
  const FileRef base = r.file("a\nb\n");
  FileChange ours = r.record("f", base, "a\nB\n");
  FileRef tip = r.record("f", base, "A\nb\n").new_.value();
  tip.exec = true;
  EXPECT_TRUE(rebased(r, ours, tip).entry->exec);  // the tip's bit
  ours.new_->exec = true;
  tip.exec = false;
  EXPECT_TRUE(rebased(r, ours, tip).entry->exec);  // the changeset flipped it
}

}  // namespace
}  // namespace trov
