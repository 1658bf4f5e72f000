// Rendering, recording and merging a 10,000-line file with 1,000 scattered
// edits.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench/line_edits.h"
#include "core/change_cache.h"
#include "core/graph.h"
#include "core/graph_store.h"
#include "core/live_text.h"
#include "core/merge.h"
#include "core/store.h"
#include "core/text_graph.h"

namespace trov {
namespace {

constexpr int kLines = 10000;
constexpr int kEdits = 1000;

std::vector<std::string> base_lines() {
  std::vector<std::string> out;
  // The number makes every base line different, so an unedited line can match only itself.
  for (int i = 0; i < kLines; ++i) out.push_back("line " + std::to_string(i) + " of the benchmark file\n");
  return out;
}

std::string join(const std::vector<std::string>& ls) { return bench::join_lines(ls); }

// Takes the lines by value, so a caller such as BM_DiffText can pass the shared fixture's lines
// and leave them as they are.
std::vector<std::string> edited(std::vector<std::string> ls, int count, unsigned seed, int parity) {
  return bench::scattered_edits(std::move(ls), kLines, count, seed, parity);
}

// The history is made the way a user's would be: each text is diffed against the graph so far, and
// the resulting change is stored and applied. That makes eleven changes, the base and ten rounds
// of edits.
struct Fixture {
  MemoryStore store;
  // The cache is built over `store`, so it must stay declared after it: members are constructed in
  // the order they are declared.
  ChangeCache cache{store};
  Graph graph;
  std::string base, edited_text;
  std::vector<std::string> lines;  // of edited_text

  Fixture() {
    std::vector<std::string> ls = base_lines();
    base = join(ls);
    add(base);
    // Ten recordings of 100 scattered edits each.
    for (int r = 0; r < 10; ++r) {
      // Each round edits the lines the round before left, so the edits pile up. Round 0 uses seed
      // 100 and parity 0, round 1 seed 101 and parity 1, and so on.
      ls = edited(ls, kEdits / 10, 100 + r, r % 2);
      add(join(ls));
    }
    edited_text = join(ls);
    lines = std::move(ls);
  }

  void add(const std::string& text) {
    auto c = graph::diff_text(graph, cache, text, false);
    // The outer test catches an error, the inner one a diff that found nothing to record. Either
    // would leave the graph short of a round, so the program stops instead of timing a wrong
    // history.
    if (!c || !*c) std::abort();
    // The change goes into the store as well as the graph, since the next diff works through the
    // cache over that store.
    Hash id = *graph::store_change(store, **c);
    if (!graph::apply_change(graph, id, **c)) std::abort();
  }
};

Fixture& fixture() {
  // Built on first use, so a run filtered to the merge or unified diff benchmarks never pays for
  // it.
  static Fixture f;
  return f;
}

RenderOptions options() { return {[](const Hash& h) { return hash::short_hex(h); }, true, false}; }

void BM_RenderText(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto r = graph::render_text(f.graph, f.cache, options());
    // The comparison is part of the timed loop, so the reported time is a render plus one
    // comparison of the whole text.
    if (!r || r->text != f.edited_text) state.SkipWithError("wrong text");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RenderText)->Unit(benchmark::kMillisecond);

void BM_DiffText(benchmark::State& state) {
  // 1,000 scattered edits recorded against a graph of ten earlier recordings.
  Fixture& f = fixture();
  // Built once outside the loop. The change each iteration makes is never applied, so every
  // iteration diffs the same text against the same graph.
  const std::string next = join(edited(f.lines, kEdits, 7, 0));
  for (auto _ : state) {
    auto c = graph::diff_text(f.graph, f.cache, next, false);
    if (!c || !*c) state.SkipWithError("no change");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_DiffText)->Unit(benchmark::kMillisecond);

void BM_DiffTextReplacingTheFile(benchmark::State& state) {
  // The whole file replaced by 10,000 other lines.
  Fixture& f = fixture();
  std::string next;
  // No base line starts with "another", so the diff finds none of the base's lines to keep.
  for (int i = 0; i < kLines; ++i) next += "another line " + std::to_string(i) + "\n";
  for (auto _ : state) {
    auto c = graph::diff_text(f.graph, f.cache, next, false);
    if (!c || !*c) state.SkipWithError("no change");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_DiffTextReplacingTheFile)->Unit(benchmark::kMillisecond);

void BM_MergeTexts(benchmark::State& state) {
  std::vector<std::string> ls = base_lines();
  const std::optional<Bytes> base = join(ls);
  // Each side makes 500 edits from the same base. The two differ in seed and parity, so they are
  // not the same set of edits.
  const std::optional<Bytes> ours = join(edited(ls, kEdits / 2, 1, 0));
  const std::optional<Bytes> theirs = join(edited(ls, kEdits / 2, 2, 1));
  const MergeLabels labels{"ours", "base", "theirs"};
  for (auto _ : state) {
    MergeOutcome m = merge::merge_texts(base, ours, theirs, labels);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_MergeTexts)->Unit(benchmark::kMillisecond);

void BM_UnifiedDiff(benchmark::State& state) {
  std::vector<std::string> ls = base_lines();
  const std::string a = join(ls), b = join(edited(ls, kEdits, 3, 0));
  for (auto _ : state) benchmark::DoNotOptimize(merge::unified_diff(a, b, "a/f", "b/f"));
}
BENCHMARK(BM_UnifiedDiff)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trov
