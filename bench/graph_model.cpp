// The graph model under a long history: encoding and decoding a graph of
// 1,000 changes over a 10,000-line file, building its piece graph, and
// rebuilding it from a chain of 32 graph deltas; and rendering hostile
// shapes of 20,000 changes: lines all hung at one place, and a chain of
// changes each deleting the line before it while one old change keeps the
// first line.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core/change_encoding.h"
#include "core/graph.h"
#include "core/graph_encoding.h"
#include "core/graph_store.h"
#include "core/change_cache.h"
#include "core/live_text.h"
#include "core/piece_graph.h"
#include "core/text_graph.h"
#include "core/store.h"

namespace trov {
namespace {

constexpr int kLines = 10000;
constexpr int kEdits = 1000;

// Every edit depends on the genesis change alone, so the 1,000 edits are concurrent with one
// another. When the random line comes up twice, two changes delete the same bytes and both hang
// their line between the same two positions.
struct History {
  MemoryStore store;
  Graph graph;
  std::vector<Hash> graph_ids;  // after each stored step

  History() {
    std::string text;
    std::vector<uint64_t> line_starts;
    for (int i = 0; i < kLines; ++i) {
      line_starts.push_back(text.size());
      text += "line " + std::to_string(i) + " of the benchmark file\n";
    }
    Change genesis = encoding::genesis_change(text);
    Hash g0 = *graph::store_change(store, genesis);
    (void)graph::apply_change(graph, g0, genesis);
    GraphBase base{graph::empty_graph_id(), {}};
    // The fixed seed, with a plain remainder instead of a library distribution, gives the same
    // edits on every run.
    std::mt19937 rng(7);
    for (int e = 0; e < kEdits; ++e) {
      // The remainder lies in 0 to 9998, so `line + 1` is at most 9999 and has a start to read.
      // The last line is never edited.
      size_t line = rng() % (kLines - 1);
      uint64_t at = line_starts[line], next = line_starts[line + 1];
      Change c;
      c.deps = {g0};
      c.content = "edited line " + std::to_string(e) + "\n";
      c.ops.push_back(Delete{g0, at, next, {}});
      c.ops.push_back(Insert{{{g0, at}}, {{g0, next}}, 0, c.content.size()});
      Hash id = *graph::store_change(store, c);
      (void)graph::apply_change(graph, id, c);
      // The test first holds at e = 38 and then every 31 edits up to e = 999, so the last stored
      // graph holds the whole history.
      if (e >= kEdits - 1 - 31 * 31 && (kEdits - 1 - e) % 31 == 0) {  // 32 graphs, the last at depth 32
        Hash gid = *graph::store_graph(store, base, graph);
        graph_ids.push_back(gid);
        // The next graph is stored as a delta against this one, so the base has to be taken before
        // further edits change `graph`.
        base = graph::delta_base(FileRef{{}, false, false, gid}, graph);
      }
    }
  }
};

const History& history() {
  // Built on the first call and then shared. The benchmarks fetch it before their loops, so the
  // building is not timed.
  static const History h;
  return h;
}

void BM_EncodeGraph(benchmark::State& state) {
  const Graph& g = history().graph;
  for (auto _ : state) benchmark::DoNotOptimize(encoding::encode_graph(g));
}
BENCHMARK(BM_EncodeGraph)->Unit(benchmark::kMicrosecond);

void BM_DecodeGraph(benchmark::State& state) {
  Bytes b = encoding::encode_graph(history().graph);
  state.counters["bytes"] = static_cast<double>(b.size());
  for (auto _ : state) benchmark::DoNotOptimize(encoding::decode_graph(b));
}
BENCHMARK(BM_DecodeGraph)->Unit(benchmark::kMicrosecond);

void BM_PieceGraph(benchmark::State& state) {
  const Graph& g = history().graph;
  for (auto _ : state) benchmark::DoNotOptimize(graph::piece_graph(g));
}
BENCHMARK(BM_PieceGraph)->Unit(benchmark::kMicrosecond);

void BM_ResolveDeltaChain(benchmark::State& state) {
  const History& h = history();
  // The last id is the far end of the chain, so this read has the most deltas to go through.
  for (auto _ : state) benchmark::DoNotOptimize(h.store.get_graph(h.graph_ids.back()));
}
BENCHMARK(BM_ResolveDeltaChain)->Unit(benchmark::kMillisecond);

constexpr int kHostile = 20000;

struct Hostile {
  // Both graphs keep their changes in this one store, so a cache over it can serve either.
  MemoryStore store;
  Graph concurrent, deletions;

  Hash add(Graph& g, const Change& c) {
    Hash id = *graph::store_change(store, c);
    (void)graph::apply_change(g, id, c);
    return id;
  }

  Hostile() {
    for (int i = 0; i < kHostile; ++i) {
      Change c;
      c.content = "line " + std::to_string(i) + "\n";
      // With no deps and no position below, nothing orders these lines against each other: all
      // 20,000 hang directly under the root.
      c.ops.push_back(Insert{{ROOT}, {}, 0, c.content.size()});
      add(concurrent, c);
    }
    std::vector<Hash> ids;
    for (int i = 0; i < kHostile; ++i) {
      Change c;
      c.content = "l\n";
      if (ids.empty()) {
        c.ops.push_back(Insert{{ROOT}, {}, 0, 2});
      } else {
        c.deps = {ids.back()};
        c.ops.push_back(Insert{{ROOT}, {Pos{ids.back(), 0}}, 0, 2});
        c.ops.push_back(Delete{ids.back(), 0, 2, {}});
      }
      ids.push_back(add(deletions, c));
    }
    Change keeper;
    // The keeper knows only the first change, not the deletions that followed, and hangs its line
    // just above that first line.
    keeper.deps = {ids.front()};
    keeper.content = "k\n";
    keeper.ops.push_back(Insert{{ROOT}, {Pos{ids.front(), 0}}, 0, 2});
    add(deletions, keeper);
  }
};

const Hostile& hostile() {
  static const Hostile h;
  return h;
}

void BM_RenderHostile(benchmark::State& state) {
  const Hostile& h = hostile();
  // Argument 0 renders the lines hung at one place, 1 the chain of deletions.
  const Graph& g = state.range(0) == 0 ? h.concurrent : h.deletions;
  ChangeCache cache(h.store);
  for (auto _ : state) benchmark::DoNotOptimize(graph::render_text(g, cache, RenderOptions{nullptr, true, false}));
}
BENCHMARK(BM_RenderHostile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trov

BENCHMARK_MAIN();
