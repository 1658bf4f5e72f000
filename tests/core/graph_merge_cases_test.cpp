// Smallest cases where rebasing a changeset through the change graph once
// gave a result that no side wrote, lost a side's text, or saw a conflict
// where there was none.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/change_cache.h"
#include "core/changeset.h"
#include "core/graph_store.h"
#include "core/text_graph.h"
#include "tests/core/changeset_fixture.h"

namespace trov {
namespace {

using changeset_fixture::LABELS;
using changeset_fixture::Repo;

struct Outcome {
  Bytes text;
  std::vector<std::string> reasons;
};

// Records each text in turn from `base` as one history.
FileChange recorded(Repo& r, const FileRef& base, const std::vector<std::string>& texts) {
  std::optional<FileChange> c;
  for (const std::string& t : texts) c = r.record("f", base, t, c ? c->ops : std::vector<Hash>{});
  return *c;
}

// The changeset rebased onto the tip: the file's text and the conflicts.
Outcome rebased(Repo& r, const FileChange& c, const FileChange& tip) {
  auto out = changeset::rebase_changes(r.store, {c}, changeset_fixture::tip_of({{"f", *tip.new_}}), LABELS);
  EXPECT_TRUE(out.has_value()) << out.error().display();
  if (!out) return {};
  Outcome o;
  o.text = out->changes.empty() ? r.content(*tip.new_) : r.content(*out->changes[0].new_);
  for (const Conflict& k : out->conflicts) o.reasons.push_back(k.reason);
  return o;
}

TEST(GraphMergeCases, LinesLikeMarkersAreText) {
  Repo r;
  const FileRef base = r.file("T\n=======\na\nb\n");
  const Outcome o = rebased(r, recorded(r, base, {"T\n=======\nx\nb\n"}), recorded(r, base, {"T\n=======\na\ny\n"}));
  EXPECT_TRUE(o.reasons.empty()) << o.reasons[0];
  EXPECT_EQ(o.text, "T\n=======\nx\ny\n");
}

TEST(GraphMergeCases, TextLikeAMarkerInsideAConflictIsKept) {
  // Two lines hung at one place: the graph holds a conflict. Resolving it
  // with a line that looks like a separator keeps that line as text.
  Repo r;
  const FileRef base = r.file("x\ny\n");
  auto out = changeset::rebase_graph(r.store, recorded(r, base, {"x\na\ny\n"}), recorded(r, base, {"x\nb\ny\n"}).new_,
                                     LABELS);
  ASSERT_TRUE(out.has_value() && out->has_value());
  ASSERT_EQ((*out)->conflicts.size(), 1u);
  const FileRef conflicted = *(*out)->entry;
  const std::string resolved = "x\na\n=======\nb\ny\n";
  const FileChange c = r.record("f", conflicted, resolved);
  EXPECT_EQ(r.content(*c.new_), resolved);
  auto g = graph::graph_of_file(r.store, c.new_);
  ASSERT_TRUE(g.has_value());
  ChangeCache cache(r.store);
  auto text = graph::render_text(*g, cache, RenderOptions{nullptr, true, false});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->text, resolved);
  EXPECT_TRUE(text->conflicts.empty());
}

TEST(GraphMergeCases, OverlappingReplacementsConflict) {
  struct Case {
    const char* base;
    const char* ours;
    const char* theirs;
    const char* text;
  };
  // A clean "aB\n" and "A\nB\nB\n" were lines and repeats no side wrote.
  const Case cases[] = {
      {"a\nb\n", "a\nB\n", "a", "<<<<<<< changeset\na\nB\n||||||| base\na\nb\n=======\na\n>>>>>>> tip\n"},
      {"a\nb\n", "a\nB\n", "A\nB\n", "<<<<<<< changeset\na\nB\n||||||| base\na\nb\n=======\nA\nB\n>>>>>>> tip\n"},
  };
  for (const Case& k : cases) {
    Repo r;
    const FileRef base = r.file(k.base);
    const Outcome o = rebased(r, recorded(r, base, {k.ours}), recorded(r, base, {k.theirs}));
    ASSERT_EQ(o.reasons.size(), 1u) << k.theirs << " gave " << o.text;
    EXPECT_EQ(o.reasons[0], "1 conflicting edit");
    EXPECT_EQ(o.text, k.text);
  }
}

TEST(GraphMergeCases, TextTypedAndRemovedInOneChangesetCancelsOut) {
  Repo r;
  const FileRef base = r.file("x\ny\n");
  const Outcome o = rebased(r, recorded(r, base, {"x\nb\ny\n", "x\ny\n"}), recorded(r, base, {"x\n"}));
  EXPECT_TRUE(o.reasons.empty()) << o.reasons[0];
  EXPECT_EQ(o.text, "x\n");
}

TEST(GraphMergeCases, AnIdenticalEditOfTheTipSurvivesTheChangesetRemovingItsOwn) {
  // Both sides add the same line, so both make the same change; the
  // changeset then removes its line again. The tip's line stays.
  Repo r;
  const FileRef base = r.file("a\n");
  const Outcome o = rebased(r, recorded(r, base, {"a\nx\n", "a\n", "b\na\n"}), recorded(r, base, {"a\nx\n"}));
  EXPECT_TRUE(o.reasons.empty()) << o.reasons[0];
  EXPECT_EQ(o.text, "b\na\nx\n");
  // With nothing else changed, the changeset leaves the tip as it is.
  const Outcome same = rebased(r, recorded(r, base, {"a\nx\n", "a\n"}), recorded(r, base, {"a\nx\n"}));
  EXPECT_TRUE(same.reasons.empty());
  EXPECT_EQ(same.text, "a\nx\n");

  // A file both sides added: the tip's line is not lost either.
  const FileChange added = [&] {
    std::optional<FileChange> c;
    for (const char* t : {"a\nx\n", "a\n"}) c = r.record("f", std::nullopt, t, c ? c->ops : std::vector<Hash>{});
    return *c;
  }();
  const Outcome both = rebased(r, added, r.record("f", std::nullopt, "a\nx\n"));
  EXPECT_EQ(both.reasons.size(), 1u);
  EXPECT_NE(both.text.find("x\n"), Bytes::npos) << both.text;
}

TEST(GraphMergeCases, BinaryAgainstTextConflicts) {
  Repo r;
  const FileRef base = r.file("a\nb\n");
  const Outcome o = rebased(r, recorded(r, base, {"a\nB\n"}), recorded(r, base, {std::string("BIN\0\n", 5)}));
  ASSERT_EQ(o.reasons.size(), 1u) << o.text;
  EXPECT_EQ(o.reasons[0], "binary file changed on both sides");
  EXPECT_EQ(o.text, "a\nB\n");  // the changeset's bytes stay in the file
}

}  // namespace
}  // namespace trov
