// Reading a changeset record of the local store whose changes are as many
// as a first record of the kernel tree (TROV_BENCH_CHANGES, default 78,000
// changed files): its head alone (what `trov status` reads for each applied
// changeset), the whole record, the listing with stored texts that an undo
// point takes, and making the head of a row that has none.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "bench/bench_env.h"
#include "lib/local/changesets.h"
#include "lib/local/store.h"

namespace trov {
namespace {

namespace fs = std::filesystem;

Hash some_hash(std::mt19937_64& rng) {
  Hash h;
  for (auto& b : h.bytes) b = static_cast<uint8_t>(rng());
  return h;
}

struct Fixture {
  fs::path dir;
  std::optional<local::LocalStore> store;
  Uuid id;
  size_t json_bytes = 0;
  ~Fixture() {
    store.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  static const bool ready = [] {
    char tmpl[] = "/tmp/trov-bench-local-changesets-XXXXXX";
    f.dir = ::mkdtemp(tmpl);
    f.store.emplace(std::move(*local::open_store(f.dir)));
    std::mt19937_64 rng{7};
    local::LocalChangeset c;
    c.id = *Uuid::parse("0123abcd-0000-4000-8000-000000000001");
    c.title = "Import the tree";
    c.description = "The first record of the whole tree.";
    c.base_seq = 1;
    c.state = "active";
    c.dirty = true;
    const size_t n = bench::count_from_env("TROV_BENCH_CHANGES", 78000);
    for (size_t i = 0; i < n; ++i) {
      FileChange fc;
      fc.path = "drivers/subsystem" + std::to_string(i % 97) + "/part" + std::to_string(i % 13) + "/file_" +
                std::to_string(i) + ".c";
      fc.new_ = FileRef{some_hash(rng), false, false, some_hash(rng)};
      c.changes.push_back(std::move(fc));
    }
    if (!local::save_changeset(*f.store, c)) std::abort();
    f.id = c.id;
    f.json_bytes = local::changeset_json(c).size();
    return true;
  }();
  (void)ready;
  return f;
}

void BM_GetChangesetHead(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto head = local::get_changeset_head(*f.store, f.id);
    if (!head || !*head) std::abort();
    benchmark::DoNotOptimize(head);
  }
  state.counters["json_MB"] = double(f.json_bytes) / 1e6;
}

void BM_GetChangeset(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto full = local::get_changeset(*f.store, f.id);
    if (!full || !*full) std::abort();
    benchmark::DoNotOptimize(full);
  }
}

void BM_ListChangesetTexts(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto texts = local::list_changeset_texts(*f.store);
    if (!texts || texts->size() != 1) std::abort();
    benchmark::DoNotOptimize(texts);
  }
}

// What an opening pays once for a row an older client wrote: its head made
// from the text.
void BM_FillChangesetHead(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    if (!f.store->conn().exec("UPDATE changesets SET head = NULL")) std::abort();
    state.ResumeTiming();
    if (!local::fill_changeset_heads(*f.store)) std::abort();
  }
}

BENCHMARK(BM_GetChangesetHead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetChangeset)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListChangesetTexts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillChangesetHead)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trov
