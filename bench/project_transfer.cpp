// Export and import of one project holding ~500 MB of blobs (1 MiB each,
// bytes from a fixed pseudo-random stream, so they do not compress) on
// SQLite in a temporary directory: MB/s of each direction and the peak
// memory of the process that ran it. Each step runs in a child process of
// its own, so a peak is that step's alone. TROV_BENCH_MB sets another size.

#include <benchmark/benchmark.h>

#include "bench/bench_env.h"
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "server/db/access.h"
#include "server/db/open.h"
#include "server/db/projects.h"
#include "server/ops/project_transfer.h"
#include "server/store/conn_store.h"
#include "server/store/objects.h"
#include "server/sql/db.h"

namespace trov {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Read in the parent and, through the fork, in the setup child, so the number of blobs written and
// the amount the rates divide are the same value.
size_t megabytes() { return bench::count_from_env("TROV_BENCH_MB", 500); }

// Built by hand, with no login or lookup. Its user name matches the `ann` row that both the setup
// and the import step insert.
db::Caller admin() {
  db::Caller c;
  c.user_id = 1;
  c.persona_id = 1;
  c.user = "ann";
  c.persona = "human";
  c.scope = Role::Admin;
  c.admin = true;
  return c;
}

// Holds only plain values because it crosses the pipe as raw bytes between two images of the same
// program.
struct Step {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// Runs `work` in a child; its time and the child's peak resident size.
template <class F>
Step in_child(F&& work) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Started after the fork, so creating the process is not counted, while opening the database
    // inside `work` is.
    auto start = Clock::now();
    bool ok = work();
    Step s;
    s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Read once `work` has returned, so the peak covers its destructors too. Linux gives ru_maxrss
    // in KiB.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    s.peak_kib = u.ru_maxrss;
    s.ok = ok;
    (void)!::write(fds[1], &s, sizeof s);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now, so a child that dies early gives end of file
  // here instead of a read that never returns. A short read counts as failure.
  Step s;
  if (::read(fds[0], &s, sizeof s) != sizeof s) s.ok = false;
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return s;
}

// Opens the database anew in the calling child, so no connection is carried across a fork. An
// error from `op` and a plain false both come back as false.
template <class F>
bool on_db(const fs::path& dir, F&& op) {
  auto d = db::open(dir, std::nullopt);
  if (!d) return false;
  auto r = sql::run_blocking(*d, sql::StopContext::worker(), false, op);
  return r && *r;
}

void BM_ProjectExportImport(benchmark::State& state) {
  const size_t mb = megabytes();
  for (auto _ : state) {
    // Named before any fork, so all three children get the same folder. Data passes between the
    // steps only through files below it.
    fs::path root = fs::temp_directory_path() / fmt::format("trov-bench-transfer-{}", ::getpid());
    fs::remove_all(root);
    fs::create_directories(root);
    fs::path file = root / "export.tar.zst";
    Step setup = in_child([&] {
      return on_db(root / "a", [&](sql::Conn& c) -> sql::DbResult<bool> {
        TROV_TRY(c.execute("INSERT INTO users (name, is_admin, created_at) VALUES ('ann', 1, 't')"));
        auto id = db::create_project(c, admin(), "big", "");
        if (!id) return false;
        std::mt19937_64 rng(42);
        std::string data(1 << 20, '\0');
        db::ConnObjects objects(c);
        // Commits every 32 blobs: with mb = 50 the first transaction takes blobs 0 to 31 and the
        // second 32 to 49.
        for (size_t i = 0; i < mb; i += 32) {
          auto tx = TROV_TRY(c.begin());
          for (size_t k = i; k < std::min(mb, i + 32); ++k) {
            // The size, 1048576, is a multiple of 8, so the last copy ends exactly at the buffer's
            // end.
            for (size_t j = 0; j < data.size(); j += 8) {
              uint64_t v = rng();
              std::memcpy(data.data() + j, &v, 8);
            }
            if (!db::store_object(objects, *id, ObjectKind::Blob, data)) return false;
          }
          TROV_TRY(tx.commit());
        }
        return true;
      });
    });
    Step exp = in_child([&] {
      return on_db(root / "a", [&](sql::Conn& c) -> sql::DbResult<bool> {
        auto access = db::resolve_project_access(c, admin(), "big", Role::Admin);
        if (!access) return false;
        // Closed when the lambda returns, inside the timed part and before `_exit`, which would
        // not run its destructor.
        std::ofstream out(file, std::ios::binary);
        return bool(transfer::export_project(c, admin(), *access, out));
      });
    });
    Step imp = in_child([&] {
      // A second database, given only the user, so the project can come from nowhere but the
      // archive.
      return on_db(root / "b", [&](sql::Conn& c) -> sql::DbResult<bool> {
        TROV_TRY(c.execute("INSERT INTO users (name, is_admin, created_at) VALUES ('ann', 1, 't')"));
        std::ifstream in(file, std::ios::binary);
        auto r = transfer::import_project(c, admin(), in, {});
        if (!r) std::fprintf(stderr, "import: %s\n", r.error().message.c_str());
        return bool(r);
      });
    });
    if (!setup.ok || !exp.ok || !imp.ok) state.SkipWithError("a step failed");
    state.counters["export_MB_per_s"] = double(mb) / exp.seconds;
    state.counters["import_MB_per_s"] = double(mb) / imp.seconds;
    // From KiB to MiB: 204800 becomes 200.
    state.counters["export_peak_MiB"] = double(exp.peak_kib) / 1024;
    state.counters["import_peak_MiB"] = double(imp.peak_kib) / 1024;
    state.counters["archive_MB"] = double(fs::file_size(file)) / 1e6;
    fs::remove_all(root);
  }
}
BENCHMARK(BM_ProjectExportImport)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace trov
