// Randomised histories over a few short lines, so that edits collide: the
// graph's results are held against the three-way line merge and against
// what the texts themselves allow.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/changeset.h"
#include "core/diff.h"
#include "core/graph_rebase.h"
#include "core/graph_store.h"
#include "core/change_cache.h"
#include "core/text_graph.h"
#include "core/merge.h"
#include "tests/core/changeset_fixture.h"

namespace trov {
namespace {

using changeset_fixture::LABELS;
using changeset_fixture::Repo;

using Lines = std::vector<std::string>;

std::string join(const Lines& lines) {
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}

Lines split(BytesView text) {
  Lines out;
  for (BytesView l : diff::split_lines(text)) out.emplace_back(l);
  return out;
}

struct Gen {
  std::mt19937 rng;
  std::vector<std::string> alphabet;

  size_t pick(size_t n) { return rng() % n; }
  std::string line() { return alphabet[pick(alphabet.size())]; }

  Lines text(size_t max_lines) {
    Lines out(pick(max_lines + 1));
    for (std::string& l : out) l = line();
    return out;
  }

  // One to three edits: a line added, dropped or replaced; now and then the
  // last line loses its line break.
  Lines edit(Lines t) {
    const size_t edits = 1 + pick(3);
    for (size_t e = 0; e < edits; ++e) {
      for (std::string& l : t)
        if (l.empty() || l.back() != '\n') l += '\n';
      const size_t at = pick(t.size() + 1);
      switch (pick(3)) {
        case 0: t.insert(t.begin() + static_cast<ptrdiff_t>(at), line()); break;
        case 1: if (at < t.size()) t.erase(t.begin() + static_cast<ptrdiff_t>(at)); break;
        default: if (at < t.size()) t[at] = line(); break;
      }
    }
    if (!t.empty() && pick(8) == 0) t.back().pop_back();
    if (!t.empty() && t.back().empty()) t.pop_back();
    return t;
  }
};

// A changeset's history: one to three recordings from the base.
FileChange history(Repo& r, Gen& gen, const FileRef& base, const Lines& base_lines, Lines* final_text,
                   size_t* steps_taken) {
  Lines t = base_lines;
  std::optional<FileChange> c;
  const size_t steps = gen.pick(2) ? 1 : 2 + gen.pick(2);
  *steps_taken = steps;
  for (size_t s = 0; s < steps; ++s) {
    // Now and then a later recording goes back to the base with one edit:
    // text typed before is removed again.
    t = (s > 0 && gen.pick(3) == 0) ? gen.edit(base_lines) : gen.edit(t);
    c = r.record("f", base, join(t), c ? c->ops : std::vector<Hash>{});
  }
  *final_text = t;
  return *c;
}

std::map<std::string, int> counts(const Lines& lines) {
  std::map<std::string, int> out;
  for (const std::string& l : lines) ++out[l];
  return out;
}

// Whether every hunk of one side lies at least one unchanged base line away
// from every hunk of the other.
bool edits_apart(const Lines& base, const Lines& ours, const Lines& theirs) {
  auto views = [](const Lines& l) {
    std::vector<BytesView> v(l.begin(), l.end());
    return v;
  };
  const auto b = views(base), o = views(ours), t = views(theirs);
  for (const MergeHunk& x : merge::side_hunks(b, o))
    for (const MergeHunk& y : merge::side_hunks(b, t))
      if (!(x.base_end < y.base_start || y.base_end < x.base_start)) return false;
  return true;
}

// Equal texts, but for the labels after marker lines.
bool same_but_labels(BytesView a, BytesView b) {
  const Lines la = split(a), lb = split(b);
  if (la.size() != lb.size()) return false;
  for (size_t i = 0; i < la.size(); ++i) {
    const auto ka = graph::is_conflict_marker_line(la[i]), kb = graph::is_conflict_marker_line(lb[i]);
    if (la[i] != lb[i] && !(ka && ka == kb)) return false;
  }
  return true;
}

struct Tally {
  int cases = 0, clean = 0, conflicted = 0, apart = 0, by_graph = 0, tip_holds = 0;
};

// One random pair of histories from one base, the changeset rebased onto
// the tip (through the graph where it applies); every clean result is
// checked.
void check_pair(Repo& r, Gen& gen, Tally& tally) {
  const Lines base_lines = gen.text(6);
  const FileRef base = r.file(join(base_lines));
  Lines ours, theirs;
  size_t ours_steps = 0, tip_steps = 0;
  const FileChange c = history(r, gen, base, base_lines, &ours, &ours_steps);
  const FileChange tip = history(r, gen, base, base_lines, &theirs, &tip_steps);
  if (ours == base_lines) return;  // nothing to rebase
  ++tally.cases;
  const std::string context = "base:\n" + join(base_lines) + "\nchangeset:\n" + join(ours) + "\ntip:\n" + join(theirs);
  // A tip that holds every change of the changeset (as after it landed)
  // keeps what it made of them: the graph cannot tell that from a tip that
  // made the very same edits on its own.
  auto tip_graph = graph::graph_of_file(r.store, tip.new_);
  ASSERT_TRUE(tip_graph.has_value());
  if (std::all_of(c.ops.begin(), c.ops.end(), [&](const Hash& id) { return tip_graph->changes.contains(id); })) {
    ++tally.tip_holds;
    return;
  }
  auto by_graph = changeset::rebase_graph(r.store, c, tip.new_, LABELS);
  ASSERT_TRUE(by_graph.has_value()) << by_graph.error().display();
  if (*by_graph) ++tally.by_graph;
  auto out = changeset::rebase_changes(r.store, {c}, changeset_fixture::tip_of({{"f", *tip.new_}}), LABELS);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  if (!out->conflicts.empty()) {
    ++tally.conflicted;
    return;
  }
  ++tally.clean;
  const Lines result = out->changes.empty() ? theirs : split(r.content(*out->changes[0].new_));
  const auto in_base = counts(base_lines), in_ours = counts(ours), in_theirs = counts(theirs);
  auto count = [](const std::map<std::string, int>& m, const std::string& l) {
    auto it = m.find(l);
    return it == m.end() ? 0 : it->second;
  };
  // Copies of a base line that both sides dropped do not come back either.
  std::map<std::string, int> dropped_by_both;
  {
    std::vector<BytesView> b(base_lines.begin(), base_lines.end()), o(ours.begin(), ours.end()),
        t(theirs.begin(), theirs.end());
    std::vector<int> dropped(base_lines.size(), 0);
    for (const auto* side : {&o, &t})
      for (const MergeHunk& h : merge::side_hunks(b, *side))
        for (size_t i = h.base_start; i < h.base_end; ++i) ++dropped[i];
    for (size_t i = 0; i < base_lines.size(); ++i)
      if (dropped[i] == 2) ++dropped_by_both[base_lines[i]];
  }
  for (const auto& [line, n] : counts(result)) {
    EXPECT_TRUE(in_base.contains(line) || in_ours.contains(line) || in_theirs.contains(line))
        << "a line no side holds: " << line << "\n" << context << "\nresult:\n" << join(result);
    EXPECT_LE(n, count(in_ours, line) + count(in_theirs, line) - count(in_base, line) + count(dropped_by_both, line))
        << "too many of: " << line << "\n" << context << "\nresult:\n" << join(result);
  }
  // Edits recorded in several steps can align repeated lines otherwise than
  // a diff of the final texts does; the line merge is the measure where
  // each side made its edits in one recording.
  if (ours_steps == 1 && tip_steps == 1 && edits_apart(base_lines, ours, theirs)) {
    ++tally.apart;
    auto [merged, n] = merge::merge_lines(join(base_lines), join(ours), join(theirs), LABELS);
    EXPECT_EQ(n, 0u) << context;
    EXPECT_EQ(join(result), merged) << context;
  }
}

TEST(GraphMergeProperties, CleanRebasesHoldOnlyWhatTheSidesWrote) {
  // Plain lines, and lines that look like conflict markers among them.
  const std::vector<std::string> alphabets[] = {{"a\n", "b\n", "c\n", "d\n"},
                                                {"a\n", "b\n", "=======\n", "<<<<<<< x\n", ">>>>>>> y\n"}};
  constexpr int kCases[] = {4000, 1500};
  for (size_t k = 0; k < std::size(alphabets); ++k) {
    Gen gen{std::mt19937(16 + k), alphabets[k]};
    Tally tally;
    for (int i = 0; i < kCases[k] && !::testing::Test::HasFailure(); ++i) {
      Repo r;
      check_pair(r, gen, tally);
    }
    std::cout << "pairs " << tally.cases << " (" << tally.by_graph << " by graph), clean " << tally.clean << " ("
              << tally.apart << " apart), conflicted " << tally.conflicted << ", tip holds the changes "
              << tally.tip_holds << "\n";
  }
}

// Recording any text and rendering the graph gives the text back, also
// when it holds lines that look like conflict markers, and also over a
// graph that holds conflicts (the rendering's own markers edited at random).
TEST(GraphMergeProperties, RecordedTextsRenderBack) {
  constexpr int kCases = 1500;
  Gen gen{std::mt19937(1616), {"a\n", "b\n", "<<<<<<< x\n", "=======\n", ">>>>>>> y\n", ">>>>>>>\n", "c\n"}};
  int over_conflicts = 0;
  for (int i = 0; i < kCases && !::testing::Test::HasFailure(); ++i) {
    Repo r;
    Lines t = gen.text(6);
    FileRef start = r.file(join(t));
    if (i % 2) {
      // Two sides that collide: start from the conflicted graph.
      const FileChange ours = r.record("f", start, join(gen.edit(t)));
      const FileChange theirs = r.record("f", start, join(gen.edit(t)));
      auto out = changeset::rebase_graph(r.store, ours, theirs.new_, LABELS);
      ASSERT_TRUE(out.has_value());
      if (*out && (*out)->entry && !(*out)->conflicts.empty()) {
        start = *(*out)->entry;
        t = split(r.content(start));
        ++over_conflicts;
      }
    }
    std::optional<FileChange> c;
    for (int step = 0; step < 3; ++step) {
      t = gen.edit(t);
      c = r.record("f", start, join(t), c ? c->ops : std::vector<Hash>{});
      auto g = graph::graph_of_file(r.store, c->new_);
      ASSERT_TRUE(g.has_value());
      ChangeCache cache(r.store);
      auto text = graph::render_text(*g, cache, RenderOptions{nullptr, true, false});
      ASSERT_TRUE(text.has_value());
      // A graph that keeps a conflict names its sides in its own way.
      if (text->conflicts.empty()) {
        EXPECT_EQ(text->text, join(t)) << "step " << step << " started from:\n" << r.content(start);
      } else {
        EXPECT_TRUE(same_but_labels(text->text, join(t)))
            << text->text << "\nrecorded:\n" << join(t) << "\nstarted from:\n" << r.content(start);
      }
      EXPECT_EQ(r.content(*c->new_), text->text);
    }
  }
  EXPECT_GT(over_conflicts, kCases / 20);
  std::cout << "recorded " << kCases << " histories, " << over_conflicts << " over conflicted graphs\n";
}

// A binary replacement against a text edit is the binary conflict of the
// content merge, whichever side holds which.
TEST(GraphMergeProperties, BinaryAgainstTextConflicts) {
  constexpr int kCases = 600;
  Gen gen{std::mt19937(160), {"a\n", "b\n", "c\n", std::string("\0\n", 2)}};
  int binary_cases = 0;
  for (int i = 0; i < kCases; ++i) {
    Repo r;
    const Lines base_lines = gen.text(5);
    const FileRef base = r.file(join(base_lines));
    const Lines ours = gen.edit(base_lines), theirs = gen.edit(base_lines);
    const bool bin[] = {merge::is_binary(join(base_lines)), merge::is_binary(join(ours)),
                        merge::is_binary(join(theirs))};
    if (bin[0] == bin[1] && bin[1] == bin[2]) continue;
    if (join(ours) == join(theirs) || join(ours) == join(base_lines) || join(theirs) == join(base_lines)) continue;
    ++binary_cases;
    const FileChange c = r.record("f", base, join(ours));
    const FileChange tip = r.record("f", base, join(theirs));
    auto out = changeset::rebase_changes(r.store, {c}, changeset_fixture::tip_of({{"f", *tip.new_}}), LABELS);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->conflicts.size(), 1u);
    EXPECT_EQ(out->conflicts[0].reason, "binary file changed on both sides");
  }
  EXPECT_GT(binary_cases, 20);
  std::cout << binary_cases << " binary against text\n";
}

}  // namespace
}  // namespace trov
