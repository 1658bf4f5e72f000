// Moving objects between the client and the real `trov serve` on loopback
// (SQLite, packs on): 10,000 blobs of 1 KiB to 1 MiB (sizes spread evenly on
// a log scale, bytes from a fixed pseudo-random stream) uploaded (missing,
// then zstd batches of 32 MiB) and fetched back (batches of 2000 ids), with
// MB/s both ways and the peak memory of both sides (after the upload and at
// the end); then the same blobs pushed to and cloned from `git daemon` on
// loopback. The server runs in a child
// process, so the client's memory is the benchmark process's own; the
// server's peak is read from /proc. TROV_BENCH_OBJECTS sets another count.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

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
#define TROV_TEST_BIN ::trov::bench::trov_binary()
#include "api/project.h"
#include "tests/http/serve_process.h"
#include "tests/temp_dir.h"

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

// A free TCP port on loopback (for git daemon).
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

double peak_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

void BM_ObjectTransfer(benchmark::State& state) {
  // The real server on a fresh data directory (packs on, SQLite), with the
  // project bench made through the API.
  test::TempDir served;
  auto token = test::serve_init(served.path() / "data");
  if (!token) {
    state.SkipWithError(("serve init failed: " + token.error()).c_str());
    return;
  }
  auto server = std::make_unique<test::ServeProcess>(served.path());
  if (server->port() == 0) {
    state.SkipWithError(("the server did not start: " + server->stderr_text()).c_str());
    return;
  }
  auto admin = client::HttpClient::make(server->url(""), *token, "human", {});
  if (!admin || !(*admin)->send_json<json::Value>("POST", "/projects", api::CreateProject{"bench", ""})) {
    state.SkipWithError("creating the project failed");
    return;
  }
  auto blobs = make_blobs(object_count());
  uint64_t total = 0;
  for (const auto& b : blobs) total += b.bytes.size();
  double mb = static_cast<double>(total) / 1e6;
  double before = peak_mib();
  for (auto _ : state) {
    auto c = client::HttpClient::make(server->url(""), *token, "human", {});
    auto t0 = Clock::now();
    auto sent = client::upload_missing_objects(**c, "bench", blobs);
    double up = seconds_since(t0);
    if (!sent) state.SkipWithError(sent.error().display().c_str());
    // Peaks of the upload alone.
    state.counters["client_upload_peak_over_blobs_MiB"] = peak_mib() - before;
    state.counters["serve_upload_peak_MiB"] = bench::peak_mib_of(server->pid());
    std::vector<Hash> ids;
    for (const auto& b : blobs) ids.push_back(b.id);
    auto t1 = Clock::now();
    // Each batch is counted and let go as it comes, as a checkout stores it.
    size_t fetched = 0;
    auto got = (*c)->fetch_objects("bench", ids, [&](std::vector<client::WireObject>&& batch) -> client::Result<void> {
      fetched += batch.size();
      return {};
    });
    double down = seconds_since(t1);
    if (!got || fetched != blobs.size()) state.SkipWithError("fetch failed");
    state.counters["objects"] = static_cast<double>(blobs.size());
    state.counters["MB"] = mb;
    state.counters["upload_MBps"] = mb / up;
    state.counters["fetch_MBps"] = mb / down;
    state.counters["client_peak_MiB"] = peak_mib();
    state.counters["client_peak_over_blobs_MiB"] = peak_mib() - before;
    state.counters["serve_peak_MiB"] = bench::peak_mib_of(server->pid());
  }
  server.reset();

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
  int gport = free_port();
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
