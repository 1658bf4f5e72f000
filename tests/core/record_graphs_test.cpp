/*
 * Checks how edits to files are recorded as changes in their graphs. A test builds a base file in
 * the fixture's store, describes the edit as a FileChange, and has record_graphs fill in the list
 * of changes and the new file's graph in place. Change ids from an earlier recording are passed
 * back in, so the tests show when that history is kept, extended, replaced by a single change or
 * dropped. Unresolved conflicts come back as a separate list.
 */
#include <gtest/gtest.h>

#include "core/change_cache.h"
#include "core/graph_store.h"
#include "core/record_graphs.h"
#include "tests/core/changeset_fixture.h"

namespace trov {
namespace {

using changeset_fixture::Repo;

// The results are written into list; only the conflicts are returned. A failure marks the test as
// failed and gives an empty list, so the caller's later checks still run.
std::vector<Conflict> record(Repo& r, std::vector<FileChange>& list) {
  auto out = changeset::record_graphs(r.store, list);
  EXPECT_TRUE(out.has_value()) << out.error().display();
  return out ? *out : std::vector<Conflict>{};
}

// The file must already have a graph, as value() throws on an empty optional.
Graph graph_of(Repo& r, const FileRef& f) {
  auto g = r.store.get_graph(f.graph.value());
  EXPECT_TRUE(g.has_value());
  return g ? *g : Graph{};
}

TEST(RecordGraphs, AddedAndDeletedFiles) {
  Repo r;
  const FileRef added = r.file("hello\nworld\n");
  // The deleted file starts with a leftover change id to show that recording clears it. The added
  // file has no old side.
  std::vector<FileChange> list{{"gone", r.file("x\n"), {}, {}, {hash::blob_id("stale")}}, {"new", {}, added, {}, {}}};
  EXPECT_TRUE(record(r, list).empty());
  EXPECT_TRUE(list[0].ops.empty());
  EXPECT_FALSE(list[0].new_);
  ASSERT_EQ(list[1].ops.size(), 1u);
  EXPECT_EQ(list[1].new_->blob, added.blob);
  const Graph g = graph_of(r, *list[1].new_);
  EXPECT_EQ(g.changes.size(), 1u);
  EXPECT_TRUE(g.changes.contains(list[1].ops[0]));
}

TEST(RecordGraphs, RecordingAgainWithoutEditsChangesNothing) {
  Repo r;
  const FileRef base = r.file("a\nb\n");
  FileChange once = r.record("f", base, "a\nB\n");
  // The new side carries only the blob and no graph. Recording has to find the graph again from
  // the base and the earlier changes, and the comparison below includes its id.
  std::vector<FileChange> again{{"f", base, FileRef{once.new_->blob, false, false, {}}, {}, once.ops}};
  record(r, again);
  EXPECT_EQ(again[0], once);
}

TEST(RecordGraphs, LaterRecordingsBuildOnEarlierOnes) {
  Repo r;
  const FileRef base = r.file("a\nb\nc\n");
  FileChange first = r.record("f", base, "a\nb\nc\nd\n");
  FileChange second = r.record("f", base, "a\nb\nc\nd\ne\n", first.ops);
  ASSERT_EQ(second.ops.size(), 2u);
  // The second recording keeps the first change as it was and appends one for the added line "e",
  // instead of recording both lines anew.
  EXPECT_EQ(second.ops[0], first.ops[0]);
  EXPECT_EQ(r.content(*second.new_), "a\nb\nc\nd\ne\n");

  // Earlier changes missing from the store: recorded from the base in one change.
  FileChange lost = r.record("f", base, "a\nb\nc\nd\ne\n", {hash::blob_id("gone"), first.ops[0]});
  // One missing id is enough to give up the earlier list, even though first.ops[0] is still
  // stored.
  ASSERT_EQ(lost.ops.size(), 1u);
  EXPECT_EQ(r.content(*lost.new_), "a\nb\nc\nd\ne\n");
}

TEST(RecordGraphs, SquashWhenBaseTextComesBack) {
  Repo r;
  const FileRef base = r.file("a\nb\nc\n");
  FileChange first = r.record("f", base, "a\nc\n");             // deletes b
  FileChange restored = r.record("f", base, "a\nb\nc\nx\n", first.ops);  // types b again, adds x
  // One change from the base keeps the base's b alive: it replaces the two.
  ASSERT_EQ(restored.ops.size(), 1u);
  // The one remaining change is a new one, not the first with the second dropped.
  EXPECT_NE(restored.ops[0], first.ops[0]);
  EXPECT_EQ(r.content(*restored.new_), "a\nb\nc\nx\n");

  // Back to the base exactly: no change at all.
  FileChange back = r.record("f", base, "a\nb\nc\n", first.ops);
  // The deletion is not answered by a change that undoes it; the list simply ends up empty.
  EXPECT_TRUE(back.ops.empty());

  // A history that keeps every base byte it can stays as recorded.
  FileChange one = r.record("f", base, "a\nb\nc\nd\n");
  FileChange two = r.record("f", base, "a\nb\nc\nd\ne\n", one.ops);
  // Both edits only add lines after the base text. Nothing from the base was deleted and typed
  // again, so there is no reason to merge them.
  EXPECT_EQ(two.ops.size(), 2u);
}

TEST(RecordGraphs, ConflictsStayInTheGraph) {
  Repo r;
  const FileRef base = r.file("a\nb\nc\n");
  const FileChange ours = r.record("f", base, "a\nX\nc\n");
  const FileChange theirs = r.record("f", base, "a\nY\nc\n");
  // The rebased file, conflict markers and all, recorded again unchanged.
  auto rebased = changeset::rebase_graph(r.store, ours, theirs.new_, changeset_fixture::LABELS);
  // The outer value is missing on an error, the inner one when there is no result, so both are
  // checked before use.
  ASSERT_TRUE(rebased.has_value() && rebased->has_value());
  const FileRef marked = (*rebased)->entry.value();
  // The text contains the markers, but the graph field is left empty, so recording must recognise
  // the conflict from the base, our changes and the text.
  std::vector<FileChange> list{{"f", theirs.new_, FileRef{marked.blob, false, false, {}}, {}, ours.ops}};
  std::vector<Conflict> conflicts = record(r, list);
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0], (Conflict{"f", "unresolved conflict", {}}));
  EXPECT_NE(r.content(*list[0].new_).find("<<<<<<<"), Bytes::npos);
  // The marker lines must not be recorded as typed text. The changes and the graph stay what the
  // rebase produced.
  EXPECT_EQ(list[0].ops, ours.ops);
  EXPECT_EQ(list[0].new_->graph, marked.graph);
}

TEST(RecordGraphs, RenamedFileKeepsItsHistory) {
  Repo r;
  const FileChange a = r.record("a", r.file("1\n2\n3\n"), "1\n2\n3\n4\n");
  // A rename is a deletion plus an added entry that names the old path. The new text adds both
  // "4", already in the history of "a", and "5".
  std::vector<FileChange> list{{"a", a.new_, {}, {}, {}}, {"b", {}, r.file("1\n2\n3\n4\n5\n"), "a", {}}};
  record(r, list);
  ASSERT_EQ(list[1].ops.size(), 1u);
  const Graph g = graph_of(r, *list[1].new_);
  for (const auto& [id, deps] : graph_of(r, *a.new_).changes) EXPECT_TRUE(g.changes.contains(id));
  // The three are the change for the original text, the one adding "4" and the new one adding "5".
  EXPECT_EQ(g.changes.size(), 3u);
}

TEST(RecordGraphs, MissingBaseGraphLeavesTheFile) {
  Repo r;
  FileRef base = r.file("a\n");
  // This id leads to no stored graph. The file must then come back untouched while the other file
  // in the list is still recorded.
  base.graph = hash::blob_id("no such graph");
  std::vector<FileChange> list{{"f", base, r.file("b\n"), {}, {}}, {"g", {}, r.file("c\n"), {}, {}}};
  const auto before = list[0];
  record(r, list);
  EXPECT_EQ(list[0], before);
  EXPECT_EQ(list[1].ops.size(), 1u);

  // Other errors end the recording.
  std::vector<FileChange> bad{{"f", {}, FileRef{hash::blob_id("no blob"), false, false, {}}, {}, {}}};
  // A missing blob fails the whole call, where a missing base graph only skipped its own file.
  auto out = changeset::record_graphs(r.store, bad);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), CoreError::Kind::Missing);
}

}  // namespace
}  // namespace trov
