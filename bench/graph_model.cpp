// The graph model under a long history: encoding and decoding a graph of
// 1,000 changes over a 10,000-line file, building its piece graph, and
// rebuilding it from a chain of 32 graph deltas.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core/change_encoding.h"
#include "core/graph.h"
#include "core/graph_encoding.h"
#include "core/graph_store.h"
#include "core/piece_graph.h"
#include "core/store.h"

namespace trov {
namespace {

constexpr int kLines = 10000;
constexpr int kEdits = 1000;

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
    std::mt19937 rng(7);
    for (int e = 0; e < kEdits; ++e) {
      size_t line = rng() % (kLines - 1);
      uint64_t at = line_starts[line], next = line_starts[line + 1];
      Change c;
      c.deps = {g0};
      c.content = "edited line " + std::to_string(e) + "\n";
      c.ops.push_back(Delete{g0, at, next, {}});
      c.ops.push_back(Insert{{{g0, at}}, {{g0, next}}, 0, c.content.size()});
      Hash id = *graph::store_change(store, c);
      (void)graph::apply_change(graph, id, c);
      if (e >= kEdits - 1 - 31 * 31 && (kEdits - 1 - e) % 31 == 0) {  // 32 graphs, the last at depth 32
        Hash gid = *graph::store_graph(store, base, graph);
        graph_ids.push_back(gid);
        base = graph::delta_base(FileRef{{}, false, false, gid}, graph);
      }
    }
  }
};

const History& history() {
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
  for (auto _ : state) benchmark::DoNotOptimize(h.store.get_graph(h.graph_ids.back()));
}
BENCHMARK(BM_ResolveDeltaChain)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trov

BENCHMARK_MAIN();
