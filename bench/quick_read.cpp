// What the quick status and diff read of the index before they compare: the
// index of a tree of 100,000 files in 1,000 folders, built in memory, read
// in place (its entries found and checked; its digest, checked meanwhile on
// another thread, apart) against the whole read into maps that the full scan
// makes.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/hash.h"
#include "lib/worktree/index.h"

namespace {

using namespace trov;
using namespace trov::worktree;

constexpr int FOLDERS = 1000;
constexpr int FILES_PER_FOLDER = 100;

struct Files {
  FileMap base;
  StatCache stat;
  Bytes index;
  Files() {
    for (int d = 0; d < FOLDERS; ++d) {
      for (int f = 0; f < FILES_PER_FOLDER; ++f) {
        const std::string path = fmt::format("dir{}/file{}.txt", d, f);
        const Hash blob = hash::blob_id(path);
        base[path] = FileRef{blob, false, false, std::nullopt};
        stat[path] = IndexEntry{blob, 20, 1'700'000'000'000'000'000ull + static_cast<uint64_t>(f), false, false};
      }
    }
    index = index_file_bytes(hash::blob_id("base"), base, stat);
  }
};

const Files& files() {
  static const Files f;
  return f;
}

void BM_IndexInPlace(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    auto v = IndexView::of_unchecked(f.index);
    benchmark::DoNotOptimize(v);
  }
}

void BM_IndexDigest(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) benchmark::DoNotOptimize(index_digest_ok(f.index));
}

void BM_IndexIntoMaps(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    auto c = read_index(f.index);
    benchmark::DoNotOptimize(c);
  }
}

}  // namespace

BENCHMARK(BM_IndexInPlace)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IndexDigest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IndexIntoMaps)->Unit(benchmark::kMillisecond)->UseRealTime();
