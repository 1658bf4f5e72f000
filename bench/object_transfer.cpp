// Moving objects between the client and a loopback server: 10,000 blobs of
// 1 KiB to 1 MiB (sizes spread evenly on a log scale, bytes from a fixed
// pseudo-random stream) uploaded (missing, then zstd batches of 32 MiB) and
// fetched back (batches of 2000 ids), with MB/s both ways and the client's
// peak memory; then the same blobs pushed to and cloned from `git daemon` on
// loopback. The server runs in a child process, so the client's memory is
// the benchmark process's own. TROV_BENCH_OBJECTS sets another count.

#include <benchmark/benchmark.h>

#include "bench/bench_env.h"
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "core/compress.h"
#include "core/frame.h"
#include "core/json_record.h"
#include "core/object.h"
#include "lib/http_client.h"
#include "tests/http/http_server.h"

namespace trov {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

size_t object_count() { return bench::count_from_env("TROV_BENCH_OBJECTS", 10000); }

std::vector<client::WireObject> make_blobs(size_t count) {
  std::mt19937_64 rng(42);
  std::vector<client::WireObject> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    double t = static_cast<double>(i) / static_cast<double>(std::max<size_t>(count - 1, 1));
    size_t size = static_cast<size_t>(1024.0 * std::pow(1024.0, t));
    std::string data(size, '\0');
    for (size_t j = 0; j < size; j += 8) {
      uint64_t v = rng();
      std::memcpy(data.data() + j, &v, std::min<size_t>(8, size - j));
    }
    Hash id = object::hash_object(ObjectKind::Blob, data);
    out.push_back({ObjectKind::Blob, id, std::move(data)});
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// The object routes of a server, in a child process.
pid_t start_server(uint16_t& port) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::map<Hash, std::string> objects;
    test::HttpServer server([&](const test::SeenRequest& r) {
      if (r.target.ends_with("/objects/missing")) {
        auto list = json::from_str<client::HashList>(r.body);
        client::HashList out;
        for (const Hash& h : list->hashes)
          if (!objects.contains(h)) out.hashes.push_back(h);
        return test::Reply{200, "OK", {}, json::to_json(out)};
      }
      if (r.target.ends_with("/objects/fetch")) {
        auto list = json::from_str<client::HashList>(r.body);
        Bytes frames;
        for (const Hash& h : list->hashes)
          if (auto it = objects.find(h); it != objects.end()) object::write_frame(frames, ObjectKind::Blob, h, it->second);
        return test::Reply{200, "OK", {{"x-trov-encoding", "zstd"}}, *codec::compress_zstd(frames)};
      }
      auto frames = object::read_frames(*codec::zstd_decompress(r.body));
      for (auto& f : *frames) objects.emplace(f.id, std::move(f.data));
      return test::Reply{200, "OK", {}, fmt::format(R"({{"stored":{}}})", frames->size())};
    });
    uint16_t p = server.port();
    (void)!::write(fds[1], &p, sizeof p);
    ::close(fds[1]);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  (void)!::read(fds[0], &port, sizeof port);
  ::close(fds[0]);
  return pid;
}

double peak_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

void BM_ObjectTransfer(benchmark::State& state) {
  uint16_t port = 0;
  pid_t server = start_server(port);
  auto blobs = make_blobs(object_count());
  uint64_t total = 0;
  for (const auto& b : blobs) total += b.bytes.size();
  double mb = static_cast<double>(total) / 1e6;
  double before = peak_mib();
  for (auto _ : state) {
    auto c = client::HttpClient::make(fmt::format("http://127.0.0.1:{}", port), std::string("t"), "human", {});
    auto t0 = Clock::now();
    auto sent = client::upload_missing_objects(**c, "bench", blobs);
    double up = seconds_since(t0);
    if (!sent) state.SkipWithError(sent.error().display().c_str());
    std::vector<Hash> ids;
    for (const auto& b : blobs) ids.push_back(b.id);
    auto t1 = Clock::now();
    auto got = (*c)->fetch_objects("bench", ids);
    double down = seconds_since(t1);
    if (!got || got->size() != blobs.size()) state.SkipWithError("fetch failed");
    state.counters["objects"] = static_cast<double>(blobs.size());
    state.counters["MB"] = mb;
    state.counters["upload_MBps"] = mb / up;
    state.counters["fetch_MBps"] = mb / down;
    state.counters["client_peak_MiB"] = peak_mib();
    state.counters["client_peak_over_blobs_MiB"] = peak_mib() - before;
  }
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);

  // The same blobs through git: a push to and a clone from git daemon.
  fs::path dir = fs::temp_directory_path() / fmt::format("trov-bench-git-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "work");
  for (size_t i = 0; i < blobs.size(); ++i)
    std::ofstream(dir / "work" / fmt::format("b{}", i), std::ios::binary) << blobs[i].bytes;
  blobs.clear();
  blobs.shrink_to_fit();
  std::string d = dir.string();
  if (sh(fmt::format("cd {0}/work && git init -q && git add -A && git -c user.name=b -c user.email=b@e commit -qm b && "
                     "git init -q --bare {0}/srv.git && git -C {0}/srv.git config receive.denyCurrentBranch ignore",
                     d)) != 0) {
    state.SkipWithError("git setup failed");
    return;
  }
  int gport = 0;
  {
    test::HttpServer probe([](const test::SeenRequest&) { return test::Reply{}; });
    gport = probe.port();
  }
  pid_t daemon = ::fork();
  if (daemon == 0) {
    std::string base = "--base-path=" + d, p = "--port=" + std::to_string(gport);
    ::execlp("git", "git", "daemon", "--reuseaddr", "--listen=127.0.0.1", p.c_str(), base.c_str(), "--export-all",
             "--enable=receive-pack", d.c_str(), nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto t2 = Clock::now();
  int push = sh(fmt::format("cd {}/work && git push -q git://127.0.0.1:{}/srv.git HEAD:refs/heads/main", d, gport));
  double push_s = seconds_since(t2);
  auto t3 = Clock::now();
  int clone = sh(fmt::format("git clone -q git://127.0.0.1:{}/srv.git {}/clone", gport, d));
  double clone_s = seconds_since(t3);
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  fs::remove_all(dir);
  if (push == 0) state.counters["git_push_MBps"] = mb / push_s;
  if (clone == 0) state.counters["git_clone_MBps"] = mb / clone_s;
}

BENCHMARK(BM_ObjectTransfer)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace trov
