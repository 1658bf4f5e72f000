/*
 * Checks how a changeset's file changes are carried onto a newer tip, and how several changesets
 * combine into one. Each case stores blobs in a memory store, states changes against a base and
 * gives the tip as a file map. rebase_changes answers with rewritten changes, whose old side is
 * now the tip's file, plus a list of conflicts. Changes recorded as graph operations are replayed
 * and keep their graph; others, or ones that can't be replayed, have their contents merged and
 * carry none. rebase_onto_entries applies the outcome to a map, and compose_changes merges named
 * lists of changes.
 */
#include <gtest/gtest.h>

#include "core/changeset.h"
#include "tests/core/changeset_fixture.h"

namespace trov {
namespace {

using changeset_fixture::LABELS;
using changeset_fixture::Repo;
using changeset_fixture::tip_of;

// Turns a failure into a test failure plus an empty result, so the caller's checks still run. The
// error text is evaluated only when the expectation fails, since there is no error to read
// otherwise.
RebaseResult rebase(Repo& r, const std::vector<FileChange>& changes, std::map<std::string, FileRef> tip) {
  auto out = changeset::rebase_changes(r.store, changes, tip_of(std::move(tip)), LABELS);
  EXPECT_TRUE(out.has_value()) << out.error().display();
  return out ? *out : RebaseResult{};
}

// Leaves ops empty, so these changes have no recorded operations to replay and go through the
// merge of contents.
FileChange change(std::string path, std::optional<FileRef> old, std::optional<FileRef> new_,
                  std::optional<std::string> from = {}) {
  return FileChange{std::move(path), std::move(old), std::move(new_), std::move(from), {}};
}

TEST(ChangesetRebase, EmptyListCallsNothing) {
  Repo r;
  int calls = 0;
  // Counts its calls, to show that an empty list returns without a single question to the tip.
  EntryLookup tip = [&](const std::string&) -> CoreResult<std::optional<FileRef>> {
    ++calls;
    return std::optional<FileRef>{};
  };
  auto out = changeset::rebase_changes(r.store, {}, tip, LABELS);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, RebaseResult{});
  EXPECT_EQ(calls, 0);
}

TEST(ChangesetRebase, DeletionsAndEdits) {
  Repo r;
  const FileRef base = r.file("a\nb\n");
  const FileRef edited = r.file("a\nB\n");
  const FileRef tip_edit = r.file("A\nb\n", true);

  // Edited here, deleted on the tip.
  RebaseResult out = rebase(r, {change("f", base, edited)}, {});
  // The empty map means the tip has no f. The conflict is reported, and the edit is kept as well.
  ASSERT_EQ(out.conflicts.size(), 1u);
  EXPECT_EQ(out.conflicts[0], (Conflict{"f", "modified in changeset, deleted in tip", {}}));
  ASSERT_EQ(out.changes.size(), 1u);
  // With nothing on the tip to replace, the edit turns into an addition.
  EXPECT_FALSE(out.changes[0].old);
  EXPECT_EQ(r.content(*out.changes[0].new_), "a\nB\n");

  // Deleted on both sides.
  EXPECT_EQ(rebase(r, {change("f", base, {})}, {}), RebaseResult{});

  // Deleted here, modified on the tip: the deletion does not go through.
  out = rebase(r, {change("f", base, {})}, {{"f", tip_edit}});
  ASSERT_EQ(out.conflicts.size(), 1u);
  EXPECT_EQ(out.conflicts[0].reason, "deleted in changeset, modified in tip");
  ASSERT_EQ(out.changes.size(), 1u);
  // Both sides of the change are the tip's file, executable bit included, so applying it alters
  // nothing while the path stays listed beside its conflict.
  EXPECT_EQ(out.changes[0].old, tip_edit);
  EXPECT_EQ(out.changes[0].new_, (FileRef{tip_edit.blob, true, false, {}}));

  // Untouched on the tip: unchanged.
  out = rebase(r, {change("f", base, edited)}, {{"f", base}});
  EXPECT_EQ(out.changes, std::vector<FileChange>{change("f", base, edited)});
}

TEST(ChangesetRebase, TextMerges) {
  Repo r;
  const FileRef base = r.file("1\n2\n3\n4\n5\n");
  RebaseResult out = rebase(r, {change("f", base, r.file("one\n2\n3\n4\n5\n"))}, {{"f", r.file("1\n2\n3\n4\nfive\n")}});
  EXPECT_TRUE(out.conflicts.empty());
  ASSERT_EQ(out.changes.size(), 1u);
  EXPECT_EQ(r.content(*out.changes[0].new_), "one\n2\n3\n4\nfive\n");
  // A merge of contents gives plain bytes with no recorded history behind them.
  EXPECT_FALSE(out.changes[0].new_->graph);

  out = rebase(r, {change("f", base, r.file("1\nX\n3\n4\n5\n"))}, {{"f", r.file("1\nY\n3\n4\n5\n")}});
  ASSERT_EQ(out.conflicts.size(), 1u);
  EXPECT_EQ(out.conflicts[0].reason, "1 conflicting edit");
  // A conflict does not drop the file: the change is still there, with markers in its content for
  // someone to resolve.
  EXPECT_NE(r.content(*out.changes[0].new_).find("<<<<<<<"), Bytes::npos);
}

TEST(ChangesetRebase, ModeBits) {
  Repo r;
  const FileRef base = r.file("a\n");
  const FileRef tip_content = r.file("b\n");

  // Added on both sides with the same bytes: nothing, whatever the bits.
  EXPECT_TRUE(rebase(r, {change("f", {}, r.file("a\n", true))}, {{"f", base}}).changes.empty());

  // The tip flipped the bit, the changeset edited: the changeset's content
  // with the tip's bit.
  RebaseResult out = rebase(r, {change("f", base, r.file("c\n"))}, {{"f", r.file("a\n", true)}});
  ASSERT_EQ(out.changes.size(), 1u);
  // Three-way rule for the bit: the changeset left it as in the base and the tip set it, so the
  // tip's value wins, as it would for a line of text.
  EXPECT_EQ(out.changes[0].new_, r.file("c\n", true));

  // The changeset only flipped the bit while the tip changed the content:
  // the flip is kept on the tip's content.
  out = rebase(r, {change("f", base, r.file("a\n", true))}, {{"f", tip_content}});
  ASSERT_EQ(out.changes.size(), 1u);
  EXPECT_EQ(out.changes[0].old, tip_content);
  EXPECT_EQ(out.changes[0].new_, r.file("b\n", true));

  // Both reached the same content, the changeset also made it executable,
  // or a link.
  out = rebase(r, {change("f", base, r.file("b\n", true))}, {{"f", tip_content}});
  // The contents are already equal, so the mode is all that keeps this change from vanishing.
  ASSERT_EQ(out.changes.size(), 1u);
  EXPECT_EQ(out.changes[0].new_, r.file("b\n", true));
  out = rebase(r, {change("f", base, r.file("b\n", false, true))}, {{"f", tip_content}});
  ASSERT_EQ(out.changes.size(), 1u);
  EXPECT_EQ(out.changes[0].new_, r.file("b\n", false, true));
  // The merge keeps the changeset's content, and the tip made the file
  // executable: so is the result.
  const FileRef lines = r.file("1\n2\n3\n");
  const FileRef both = r.file("1\nX\n3\nY\n");
  // Both sides turn 2 into X and the changeset also adds Y, so the merged text equals the
  // changeset's own.
  out = rebase(r, {change("g", lines, both)}, {{"g", r.file("1\nX\n3\n", true)}});
  ASSERT_EQ(out.changes.size(), 1u);
  EXPECT_EQ(out.changes[0].new_, r.file("1\nX\n3\nY\n", true));
  // Same content reached without a mode change of its own: nothing.
  EXPECT_TRUE(rebase(r, {change("f", base, tip_content)}, {{"f", r.file("b\n")}}).changes.empty());
}

TEST(ChangesetRebase, SymlinksChangedOnBothSides) {
  Repo r;
  const FileRef base = r.file("file\n");
  // Marked executable as well as a link, to show below that the result drops that bit.
  const FileRef ours = r.file("x", true, true);
  RebaseResult out = rebase(r, {change("l", base, ours)}, {{"l", r.file("y", false, true)}});
  ASSERT_EQ(out.conflicts.size(), 1u);
  EXPECT_EQ(out.conflicts[0].reason, "symlink changed on both sides");
  ASSERT_EQ(out.changes.size(), 1u);
  // The target is not merged as text: the changeset's link stays whole next to the conflict.
  EXPECT_EQ(out.changes[0].new_, (FileRef{ours.blob, false, true, {}}));
}

TEST(ChangesetRebase, Renames) {
  Repo r;
  const FileRef a = r.file("1\n2\n3\n4\n5\n");
  const FileRef moved = r.file("1\n2\n3\n4\nfive\n");
  // A move is two entries: the deletion of a and an addition of b that names a as its source. The
  // addition has no old side, so the content to merge against has to come from the deletion.
  const std::vector<FileChange> cs{change("a", a, {}), change("b", {}, moved, "a")};

  // The tip created b with other content.
  const FileRef other = r.file("other\n");
  RebaseResult out = rebase(r, cs, {{"a", a}, {"b", other}});
  ASSERT_EQ(out.conflicts.size(), 1u);
  EXPECT_EQ(out.conflicts[0].reason, "b now exists; this changeset moves a there");
  ASSERT_EQ(out.changes.size(), 2u);
  EXPECT_EQ(out.changes[0], change("a", a, {}));
  // The changeset's content wins at b, and the old side records the tip's file that it would
  // replace.
  EXPECT_EQ(out.changes[1], change("b", other, moved, "a"));

  // The tip edited a: its edit follows the move.
  const FileRef tip_a = r.file("one\n2\n3\n4\n5\n");
  out = rebase(r, cs, {{"a", tip_a}});
  EXPECT_TRUE(out.conflicts.empty());
  ASSERT_EQ(out.changes.size(), 2u);
  // The deletion now removes the tip's edited version of a, so its old side has to move along with
  // it.
  EXPECT_EQ(out.changes[0].old, tip_a);
  EXPECT_FALSE(out.changes[1].old);
  EXPECT_EQ(out.changes[1].renamed_from, "a");
  EXPECT_EQ(r.content(*out.changes[1].new_), "one\n2\n3\n4\nfive\n");

  // The tip deleted a: b as it is, and the deletion disappears.
  out = rebase(r, cs, {});
  // There is nothing left to delete, but b still names a as its source.
  EXPECT_EQ(out.changes, std::vector<FileChange>{cs[1]});
}

TEST(ChangesetRebase, RecordedRenameFollowsTheTipsEdit) {
  Repo r;
  const FileRef a = r.file("1\n2\n3\n4\n5\n");
  std::vector<FileChange> cs{change("a", a, {}), change("b", {}, r.file("1\n2\n3\n4\nfive\n"), "a")};
  // Fills in the operations and graphs of the list in place, so it must run before cs is rebased.
  ASSERT_TRUE(changeset::record_graphs(r.store, cs).has_value());
  ASSERT_EQ(cs[1].ops.size(), 1u);
  // The tip's edit is recorded too, which gives its file a graph the changeset's operation can be
  // replayed on.
  const FileChange tip_a = r.record("a", a, "one\n2\n3\n4\n5\n");

  RebaseResult out = rebase(r, cs, {{"a", *tip_a.new_}});
  EXPECT_TRUE(out.conflicts.empty());
  ASSERT_EQ(out.changes.size(), 2u);
  EXPECT_EQ(out.changes[0].old, tip_a.new_);
  EXPECT_FALSE(out.changes[1].old);
  // Replaying keeps the identity of the operations; the resulting file is what changes.
  EXPECT_EQ(out.changes[1].ops, cs[1].ops);
  // A graph on the result shows that it came from a replay, since a merge of contents leaves none.
  ASSERT_TRUE(out.changes[1].new_->graph);
  EXPECT_EQ(r.content(*out.changes[1].new_), "one\n2\n3\n4\nfive\n");
}

TEST(ChangesetRebase, GraphPath) {
  Repo r;
  const FileRef base = r.file("a\nb\nc\n");
  // Both edits are recorded from the same base and touch neighbouring lines, b and c.
  const FileChange ours = r.record("f", base, "a\nB\nc\n");
  const FileChange theirs = r.record("f", base, "a\nb\nC\n");

  RebaseResult out = rebase(r, {ours}, {{"f", *theirs.new_}});
  ASSERT_EQ(out.changes.size(), 1u);
  EXPECT_EQ(out.changes[0].old, theirs.new_);
  EXPECT_EQ(out.changes[0].ops, ours.ops);
  EXPECT_EQ(r.content(*out.changes[0].new_), "a\nB\nC\n");

  // The tip still has the graph the changes were made on.
  FileChange on_graph = r.record("f", theirs.new_, "a\nb\nC\nd\n");
  out = rebase(r, {on_graph}, {{"f", *theirs.new_}});
  EXPECT_EQ(out.changes, std::vector<FileChange>{on_graph});
  // ... and only made the file executable meanwhile: the bit is kept.
  FileRef exec_tip = *theirs.new_;
  exec_tip.exec = true;
  out = rebase(r, {on_graph}, {{"f", exec_tip}});
  ASSERT_EQ(out.changes.size(), 1u);
  EXPECT_EQ(out.changes[0].old, exec_tip);
  EXPECT_TRUE(out.changes[0].new_->exec);
  // Just the mode differs, so the graph is carried over without a new replay result.
  EXPECT_EQ(out.changes[0].new_->graph, on_graph.new_->graph);

  // Not replayable (missing change): the contents are merged instead.
  FileChange lost = ours;
  // Names an operation that was not put in the store, so the replay can't find it.
  lost.ops = {hash::blob_id("gone")};
  out = rebase(r, {lost}, {{"f", *theirs.new_}});
  ASSERT_EQ(out.changes.size(), 1u);
  EXPECT_EQ(r.content(*out.changes[0].new_), "a\nB\nC\n");
  // The text equals that of the replay above; the absent graph is what tells the two paths apart.
  EXPECT_FALSE(out.changes[0].new_->graph);
}

TEST(ChangesetRebase, Failures) {
  Repo r;
  const FileRef base = r.file("a\n");
  // Stands for a tip that can't be read. The error must come out of the rebase with its kind
  // intact, not pass for a file that does not exist.
  EntryLookup failing = [](const std::string&) -> CoreResult<std::optional<FileRef>> {
    return std::unexpected(CoreError::store("disk gone"));
  };
  auto out = changeset::rebase_changes(r.store, {change("f", base, r.file("b\n"))}, failing, LABELS);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), CoreError::Kind::Store);

  // A blob the merge needs is missing: the map is left alone.
  std::map<std::string, FileRef> files{{"f", r.file("c\n")}, {"g", base}};
  const auto before = files;
  // An id computed from bytes that were not stored. The tip has c where the base has a, so the
  // merge must read this blob and fails.
  FileRef absent{hash::blob_id("absent"), false, false, {}};
  // The entry for g comes first and the failure is at f, so work done on the map entry by entry
  // would show in the comparison below.
  auto res = changeset::rebase_onto_entries(r.store, files, {change("g", {}, {}), change("f", base, absent)}, LABELS);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind(), CoreError::Kind::Missing);
  EXPECT_EQ(files, before);
}

TEST(ChangesetRebase, OntoEntries) {
  Repo r;
  const FileRef base = r.file("a\n");
  std::map<std::string, FileRef> files{{"f", base}, {"g", base}};
  auto res = changeset::rebase_onto_entries(
      r.store, files, {change("f", base, r.file("b\n")), change("g", base, {}), change("h", {}, base)}, LABELS);
  ASSERT_TRUE(res.has_value());
  // The returned list is empty although three paths changed; the outcome itself is written to the
  // map passed in.
  EXPECT_TRUE(res->empty());
  // One case each of an edit, a deletion and an addition: f gets the new content, g is gone and h
  // appears.
  EXPECT_EQ(files, (std::map<std::string, FileRef>{{"f", r.file("b\n")}, {"h", base}}));
}

TEST(ChangesetRebase, Compose) {
  Repo r;
  const FileRef base = r.file("1\n2\n3\n4\n5\n");
  FileChange first = change("f", base, r.file("one\n2\n3\n4\n5\n"));
  first.ops = {hash::blob_id("op1")};
  FileChange second = change("f", base, r.file("1\n2\n3\n4\nfive\n"));
  // Shares op1 with the first change, as happens when one changeset already contains another's
  // operation.
  second.ops = {hash::blob_id("op1"), hash::blob_id("op2")};
  FileChange other = change("e", {}, base);

  // Both lists start from the same base, so the second edit of f is merged onto the first.
  auto out = changeset::compose_changes(r.store, {{"one", {first}}, {"two", {second, other}}});
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_TRUE(out->conflicts.empty());
  ASSERT_EQ(out->changes.size(), 2u);
  // The result is ordered by path: e comes before f, though f was given first.
  EXPECT_EQ(out->changes[0], other);
  EXPECT_EQ(out->changes[1].old, base);
  EXPECT_EQ(r.content(*out->changes[1].new_), "one\n2\n3\n4\nfive\n");
  // op1 is in both lists but appears once, and first-seen order is kept.
  EXPECT_EQ(out->changes[1].ops, (std::vector<Hash>{hash::blob_id("op1"), hash::blob_id("op2")}));

  // Edits the same line as the first change, with other text.
  FileChange clash = change("f", base, r.file("ONE\n2\n3\n4\n5\n"));
  out = changeset::compose_changes(r.store, {{"one", {first}}, {"two", {clash}}});
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->conflicts.size(), 1u);
  // On a conflict the earlier list's version stays as it was, with no markers and no operations
  // added; the later edit survives just as the reported conflict.
  EXPECT_EQ(out->changes, std::vector<FileChange>{first});
}

}  // namespace
}  // namespace trov
