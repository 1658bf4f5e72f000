// Recording the changes of 1,000 files of 1,000 lines each (5 edits per
// file) as graph changes, and rebasing them onto a tip that edited 100 of
// those files elsewhere.

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/line_edits.h"
#include "core/changeset.h"
#include "core/file_change.h"
#include "core/record_graphs.h"
#include "core/store.h"

namespace trov {
namespace {

constexpr int kFiles = 1000;
constexpr int kLines = 1000;
constexpr int kEdits = 5;
constexpr int kTipFiles = 100;

std::vector<std::string> base_lines(int file) {
  std::vector<std::string> out;
  out.reserve(kLines);
  for (int i = 0; i < kLines; ++i)
    out.push_back("file " + std::to_string(file) + " line " + std::to_string(i) + " of the benchmark\n");
  return out;
}

// `kEdits` edits at places of the given parity, so that edits of two
// parities never touch the same line.
std::string edited(std::vector<std::string> ls, unsigned seed, int parity) {
  return bench::join_lines(bench::scattered_edits(std::move(ls), kLines, kEdits, seed, parity));
}

std::string path_of(int f) { return "src/file" + std::to_string(f) + ".txt"; }

FileRef blob(const Store& store, const std::string& content) { return FileRef{*store.put_blob(content), false, false, {}}; }

// The mainline's files (recorded, so that they carry graphs), the
// changeset's unrecorded changes, and a tip that edited some files.
struct World {
  MemoryStore store;
  std::map<std::string, FileRef> base;
  std::vector<FileChange> changes;  // new contents only, not yet recorded
  std::map<std::string, FileRef> tip;

  World() {
    std::vector<FileChange> added;
    for (int f = 0; f < kFiles; ++f) {
      std::string text;
      for (const auto& l : base_lines(f)) text += l;
      added.push_back({path_of(f), {}, blob(store, text), {}, {}});
    }
    if (!changeset::record_graphs(store, added)) std::abort();
    for (const FileChange& c : added) base[c.path] = *c.new_;

    for (int f = 0; f < kFiles; ++f)
      changes.push_back({path_of(f), base[path_of(f)], blob(store, edited(base_lines(f), f, 0)), {}, {}});

    std::vector<FileChange> tip_changes;
    for (int f = 0; f < kTipFiles; ++f) {
      const int file = f * (kFiles / kTipFiles);
      tip_changes.push_back({path_of(file), base[path_of(file)], blob(store, edited(base_lines(file), 7919 + f, 1)), {}, {}});
    }
    if (!changeset::record_graphs(store, tip_changes)) std::abort();
    tip = base;
    for (const FileChange& c : tip_changes) tip[c.path] = *c.new_;
  }
};

World& world() {
  static World w;
  return w;
}

void BM_RecordGraphs(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::vector<FileChange> list = w.changes;
    auto conflicts = changeset::record_graphs(w.store, list);
    if (!conflicts || !conflicts->empty()) state.SkipWithError("recording failed");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_RecordGraphs)->Unit(benchmark::kMillisecond);

void BM_RebaseChanges(benchmark::State& state) {
  World& w = world();
  std::vector<FileChange> recorded = w.changes;
  if (!changeset::record_graphs(w.store, recorded)) std::abort();
  const std::map<std::string, FileRef>& tip = w.tip;
  EntryLookup lookup = [&tip](const std::string& path) -> CoreResult<std::optional<FileRef>> {
    auto it = tip.find(path);
    if (it == tip.end()) return std::optional<FileRef>{};
    return std::optional<FileRef>(it->second);
  };
  const MergeLabels labels{"changeset", "base", "tip"};
  for (auto _ : state) {
    auto r = changeset::rebase_changes(w.store, recorded, lookup, labels);
    if (!r || !r->conflicts.empty() || r->changes.size() != kFiles) state.SkipWithError("rebase failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_RebaseChanges)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trov
