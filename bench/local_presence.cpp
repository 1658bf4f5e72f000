// The local store asked which of a large changeset's blobs it holds, the
// check a push makes before it contacts the server: `local::missing_objects`
// against the ways it could be asked of SQLite (one point query per id in the
// order given, the same sorted, IN lists, a temporary table joined, a walk of
// the whole hash index). The store holds TROV_BENCH_OBJECTS blobs (default
// 80000, about a kernel tree) and as many other objects; the ids asked are
// all its blobs in a shuffled order, two of them absent. Each iteration opens
// the store afresh, as a command does.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "core/object.h"
#include "lib/local/rows.h"
#include "lib/local/store.h"

namespace {

using namespace trov;
namespace fs = std::filesystem;

struct Fixture {
  fs::path dir;
  std::vector<Hash> ids;  // every blob (shuffled) and two absent ids
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Fixture& fixture() {
  static Fixture f = [] {
    Fixture out;
    out.dir = fs::temp_directory_path() / ("trov-bench-presence-" + std::to_string(::getpid()));
    fs::remove_all(out.dir);
    auto store = local::open_store(out.dir);
    if (!store) std::abort();
    const size_t n = bench::count_from_env("TROV_BENCH_OBJECTS", 80000);
    std::mt19937 rng{7};
    std::vector<local::ObjectEntry> batch;
    for (size_t i = 0; i < 2 * n; ++i) {
      Bytes b(400 + rng() % 2000, 'x');
      for (size_t k = 0; k < b.size(); k += 7) b[k] = static_cast<char>('a' + rng() % 26);
      const ObjectKind kind = i < n ? ObjectKind::Blob : ObjectKind::Change;
      const Hash id = object::hash_object(kind, b);
      if (kind == ObjectKind::Blob) out.ids.push_back(id);
      batch.push_back({kind, id, std::move(b)});
      if (batch.size() == 5000) {
        if (!local::insert_objects(*store, batch)) std::abort();
        batch.clear();
      }
    }
    if (!local::insert_objects(*store, batch)) std::abort();
    out.ids.push_back(object::hash_object(ObjectKind::Blob, Bytes("absent one")));
    out.ids.push_back(object::hash_object(ObjectKind::Blob, Bytes("absent two")));
    std::shuffle(out.ids.begin(), out.ids.end(), rng);
    return out;
  }();
  return f;
}

BytesView id_bytes(const Hash& id) { return as_view(id.span()); }

using Check = size_t (*)(const local::LocalStore&, const std::vector<Hash>&);

void run(benchmark::State& state, Check check) {
  const Fixture& f = fixture();
  size_t missing = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = local::open_store(f.dir);
    if (!store) std::abort();
    state.ResumeTiming();
    missing = check(*store, f.ids);
  }
  if (missing != 2) state.SkipWithError("wrong count of missing ids");
  state.counters["ids"] = static_cast<double>(f.ids.size());
}

size_t library(const local::LocalStore& s, const std::vector<Hash>& ids) {
  return local::missing_objects(s, ids).value().size();
}

size_t point(const local::LocalStore& s, const std::vector<Hash>& ids) {
  size_t n = 0;
  for (const Hash& id : ids) n += !local::has_object(s, id).value();
  return n;
}

size_t sorted_point(const local::LocalStore& s, const std::vector<Hash>& given) {
  std::vector<Hash> ids = given;
  std::sort(ids.begin(), ids.end());
  return point(s, ids);
}

// The sorted lookups in one read transaction: without it each lookup begins
// and ends a read transaction of its own.
size_t sorted_point_txn(const local::LocalStore& s, const std::vector<Hash>& given) {
  (void)s.conn().exec("BEGIN");
  size_t n = sorted_point(s, given);
  (void)s.conn().exec("COMMIT");
  return n;
}

template <size_t K>
size_t in_lists(const local::LocalStore& s, const std::vector<Hash>& given) {
  std::vector<Hash> ids = given;
  std::sort(ids.begin(), ids.end());
  size_t found = 0;
  for (size_t at = 0; at < ids.size(); at += K) {
    const size_t k = std::min(K, ids.size() - at);
    std::string sql = "SELECT count(*) FROM objects WHERE hash IN (?1";
    for (size_t i = 2; i <= k; ++i) sql += ", ?" + std::to_string(i);
    sql += ")";
    auto st = s.conn().cached(sql).value();
    for (size_t i = 0; i < k; ++i) (void)st->bind_blob(int(i + 1), id_bytes(ids[at + i]));
    (void)st->step();
    found += static_cast<size_t>(st->column_int(0));
  }
  return ids.size() - found;
}

size_t temp_table(const local::LocalStore& s, const std::vector<Hash>& ids) {
  auto& c = s.conn();
  (void)c.exec("CREATE TEMP TABLE IF NOT EXISTS asked (hash BLOB PRIMARY KEY) WITHOUT ROWID");
  (void)c.exec("BEGIN");
  {
    auto ins = c.prepare("INSERT OR IGNORE INTO asked (hash) VALUES (?1)").value();
    for (const Hash& id : ids) {
      ins.reset();
      (void)ins.bind_blob(1, id_bytes(id));
      (void)ins.run();
    }
  }
  size_t n = 0;
  {
    auto q = c.prepare("SELECT hash FROM asked WHERE NOT EXISTS (SELECT 1 FROM objects WHERE objects.hash = asked.hash)")
                 .value();
    while (q.step().value()) ++n;
  }
  (void)c.exec("DELETE FROM asked");
  (void)c.exec("COMMIT");
  return n;
}

size_t index_walk(const local::LocalStore& s, const std::vector<Hash>& given) {
  std::vector<Hash> ids = given;
  std::sort(ids.begin(), ids.end());
  auto q = s.conn().prepare("SELECT hash FROM objects ORDER BY hash").value();
  size_t i = 0, n = 0;
  while (i < ids.size() && q.step().value()) {
    const Hash h = local::hash_column(q, 0).value();
    while (i < ids.size() && ids[i] < h) ++n, ++i;
    if (i < ids.size() && ids[i] == h) ++i;
  }
  return n + (ids.size() - i);
}

void BM_MissingObjects(benchmark::State& s) { run(s, library); }
void BM_PointQueries(benchmark::State& s) { run(s, point); }
void BM_SortedPointQueries(benchmark::State& s) { run(s, sorted_point); }
void BM_SortedPointQueriesInTxn(benchmark::State& s) { run(s, sorted_point_txn); }
void BM_InLists100(benchmark::State& s) { run(s, in_lists<100>); }
void BM_InLists500(benchmark::State& s) { run(s, in_lists<500>); }
void BM_TempTable(benchmark::State& s) { run(s, temp_table); }
void BM_IndexWalk(benchmark::State& s) { run(s, index_walk); }

BENCHMARK(BM_MissingObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointQueries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortedPointQueries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortedPointQueriesInTxn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InLists100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InLists500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TempTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexWalk)->Unit(benchmark::kMillisecond);

}  // namespace
