// Fetching objects from the real `trov serve` (SQLite) on loopback: 10,000
// objects in batches of 2000 ids, plain and zstd-compressed, and a mix in
// which a fifth of the objects are graph states stored as delta chains
// (expanded by the server). Reports MB/s of frame bytes received and the
// serve process's peak memory (VmHWM), also after one request that names a
// 64 KiB blob 100,000 times. TROV_BENCH_OBJECTS sets another count; objects
// are stored as rows unless TROV_PACKS is set.

#include <benchmark/benchmark.h>

#include "bench/bench_env.h"
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#define TROV_TEST_BIN ::trov::bench::trov_binary()

#include "core/change_encoding.h"
#include "core/compress.h"
#include "core/frame.h"
#include "core/graph.h"
#include "core/graph_store.h"
#include "core/json_record.h"
#include "lib/http_client.h"
#include "server/db/projects.h"
#include "server/db/users.h"
#include "server/db_init.h"
#include "server/store/conn_store.h"
#include "server/store/objects.h"
#include "tests/db/db_fixture.h"
#include "tests/http/serve_process.h"
#include "tests/temp_dir.h"

namespace trov {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

size_t object_count() { return bench::count_from_env("TROV_BENCH_OBJECTS", 10000); }

Bytes random_bytes(std::mt19937_64& rng, size_t size) {
  Bytes data(size, '\0');
  for (size_t j = 0; j < size; j += 8) {
    uint64_t v = rng();
    std::memcpy(data.data() + j, &v, std::min<size_t>(8, size - j));
  }
  return data;
}

// One served data directory: project bench with `count` blobs of 256 B to
// 64 KiB (log scale), and project graphs with a fifth of `count` graph
// states (chains of 20 deltas per file), their changes and blobs.
struct Served {
  test::TempDir dir;
  std::unique_ptr<test::ServeProcess> serve;
  std::string token;
  std::vector<Hash> blobs, mixed;
  Hash largest;
  bool ok = false;

  Served() {
    // Objects as rows: a pack kept in the database without a blob store is
    // read whole for each object, which would measure that instead.
    ::setenv("TROV_PACKS", "0", 0);
    ::setenv("TROV_LOG", "warn", 0);
    auto t = test::serve_init(dir.path() / "data");
    if (!t) return;
    token = *t;
    auto d = server::open_database(dir.path() / "data", std::nullopt);
    if (!d) return;
    size_t count = object_count();
    auto r = sql::run_blocking(*d, sql::StopContext::worker(), false, [&](sql::Conn& c) -> sql::DbResult<void> {
      auto ann = db::user_id_by_name(c, "ann");
      if (!ann) return std::unexpected(sql::DbError::other("no user ann"));
      db::Caller owner = db::testing::person(*ann, "ann", Role::Admin, true);
      auto created = db::create_project(c, owner, "bench", "");
      auto graphs = db::create_project(c, owner, "graphs", "");
      if (!created || !graphs) return std::unexpected(sql::DbError::other("creating the projects"));
      auto tx = TROV_TRY(c.begin());
      db::ConnObjects objects(c);
      auto fail = [](const CoreError& e) { return sql::DbError::other(e.display()); };
      std::mt19937_64 rng(42);
      db::ProjectStore store(objects, *created);
      size_t biggest = 0;
      for (size_t i = 0; i < count; ++i) {
        double f = double(i) / double(std::max<size_t>(count - 1, 1));
        size_t size = size_t(256.0 * std::pow(256.0, f));
        auto id = store.put_blob(random_bytes(rng, size));
        if (!id) return std::unexpected(fail(id.error()));
        blobs.push_back(*id);
        if (size > biggest) biggest = size, largest = *id;
      }
      db::ProjectStore gstore(objects, *graphs);
      size_t states = count / 5, chain = 20;
      for (size_t file = 0; file * chain < states; ++file) {
        Graph g;
        std::optional<FileRef> ref;
        for (size_t step = 0; step < chain && file * chain + step < states; ++step) {
          Change ch = encoding::genesis_change(fmt::format("file {} line {}\n", file, step));
          auto cid = graph::store_change(gstore, ch);
          if (!cid) return std::unexpected(fail(cid.error()));
          GraphBase base = graph::delta_base(ref, g);
          if (auto a = graph::apply_change(g, *cid, ch); !a) return std::unexpected(fail(a.error()));
          auto gid = graph::store_graph(gstore, base, g);
          if (!gid) return std::unexpected(fail(gid.error()));
          ref = FileRef{hash::blob_id("content"), false, false, *gid};
          mixed.push_back(*cid);
          mixed.push_back(*gid);
        }
      }
      while (mixed.size() < count) {
        auto id = gstore.put_blob(random_bytes(rng, 256 + rng() % 16384));
        if (!id) return std::unexpected(fail(id.error()));
        mixed.push_back(*id);
      }
      return tx.commit();
    });
    if (!r) {
      fmt::print(stderr, "setup: {}\n", r.error().display());
      return;
    }
    serve = std::make_unique<test::ServeProcess>(dir.path(), std::vector<std::string>{});
    ok = serve->port() != 0;
  }

  std::unique_ptr<client::HttpClient> client() const {
    return std::move(*client::HttpClient::make(serve->url(""), token, "human", std::nullopt));
  }

  // The serve process's peak resident memory in MiB.
  double peak_mib() const { return bench::peak_mib_of(serve->pid()); }
};

Served& served() {
  static Served s;
  return s;
}

// Every id in batches of 2000: the frame bytes received.
uint64_t fetch_all(client::HttpClient& c, const std::string& project, const std::vector<Hash>& ids, bool zstd) {
  uint64_t bytes = 0;
  for (size_t at = 0; at < ids.size(); at += 2000) {
    client::HashList l;
    l.hashes.assign(ids.begin() + long(at), ids.begin() + long(std::min(ids.size(), at + 2000)));
    transport::Request r = c.request("POST", fmt::format("/projects/{}/objects/fetch", project));
    r.headers.push_back({"content-type", "application/json"});
    if (zstd) r.headers.push_back({"x-trov-accept-encoding", "zstd"});
    std::string body = json::to_json(l);
    r.body = body;
    auto resp = c.send_checked(r);
    if (!resp) {
      fmt::print(stderr, "fetch: {}\n", resp.error().display());
      return 0;
    }
    const std::string* enc = resp->header("x-trov-encoding");
    Bytes frames = enc && *enc == "zstd" ? codec::zstd_decompress(resp->body).value_or("") : std::move(resp->body);
    auto got = object::read_frames(frames);
    if (!got || got->size() != l.hashes.size()) {
      fmt::print(stderr, "fetch: {} frames for {} ids{}\n", got ? got->size() : 0, l.hashes.size(),
                 got ? "" : ": " + got.error().display());
      return 0;
    }
    bytes += frames.size();
  }
  return bytes;
}

void run_fetch(benchmark::State& state, const std::string& project, bool zstd, bool mixed) {
  Served& s = served();
  if (!s.ok) {
    state.SkipWithError("the server did not start");
    return;
  }
  auto c = s.client();
  const auto& ids = mixed ? s.mixed : s.blobs;
  uint64_t bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bytes = fetch_all(*c, project, ids, zstd);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    if (bytes == 0) state.SkipWithError("fetch failed");
  }
  double mb = double(bytes) / 1e6;
  state.counters["objects"] = double(ids.size());
  state.counters["MB"] = mb;
  state.counters["MBps"] = mb * double(state.iterations()) / seconds;
  state.counters["serve_peak_MiB"] = s.peak_mib();
}

void BM_FetchPlain(benchmark::State& state) { run_fetch(state, "bench", false, false); }
void BM_FetchZstd(benchmark::State& state) { run_fetch(state, "bench", true, false); }
void BM_FetchGraphDeltasZstd(benchmark::State& state) { run_fetch(state, "graphs", true, true); }

// One request naming the largest blob 100,000 times: answered once, so the
// server's peak memory does not grow with the repeats.
void BM_FetchRepeatedId(benchmark::State& state) {
  Served& s = served();
  if (!s.ok) {
    state.SkipWithError("the server did not start");
    return;
  }
  auto c = s.client();
  double before = s.peak_mib();
  for (auto _ : state) {
    client::HashList l;
    l.hashes.assign(100000, s.largest);
    transport::Request r = c->request("POST", "/projects/bench/objects/fetch");
    r.headers.push_back({"content-type", "application/json"});
    std::string body = json::to_json(l);
    r.body = body;
    auto resp = c->send_checked(r);
    if (!resp) state.SkipWithError("fetch failed");
    state.counters["reply_bytes"] = resp ? double(resp->body.size()) : 0;
  }
  state.counters["serve_peak_before_MiB"] = before;
  state.counters["serve_peak_MiB"] = s.peak_mib();
}

BENCHMARK(BM_FetchPlain)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchZstd)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchGraphDeltasZstd)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchRepeatedId)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trov
