// The server object store writing and reading one set of blobs (many small,
// some of 1 MiB), with packs on and off, next to git storing and reading the
// same blobs: `git pack-objects` and `git cat-file --batch`. Each case runs
// in a process of its own so that its peak memory (maximum resident set) is
// its own. TROV_BENCH_OBJECTS sets the number of blobs (default 20000; one
// in a hundred is 1 MiB).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/object.h"
#include "server/db/open.h"
#include "server/sql/db.h"
#include "server/store/conn_store.h"
#include "server/store/objects.h"
#include "server/store/pack.h"

namespace {

using namespace trov;
namespace fs = std::filesystem;

size_t object_count() {
  const char* v = std::getenv("TROV_BENCH_OBJECTS");
  return v ? std::strtoull(v, nullptr, 10) : 20000;
}

// Text-like bytes: words from a small vocabulary, so they compress somewhat.
Bytes blob(size_t i) {
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "store ", "pack ", "tree ", "graph\n"};
  // Every hundredth blob (i = 99, 199, ...) is 1 MiB; the others have 200 to 3199 bytes. For i =
  // 1, 7919 % 3000 = 1919 gives 2119 bytes.
  size_t n = i % 100 == 99 ? (1 << 20) : 200 + (i * 7919) % 3000;
  // Seeded by the index, so blob(i) gives the same bytes on every call. BM_StoreWrite makes the
  // blobs again and relies on this to match the ids in the fixture.
  std::mt19937 rng{uint32_t(i)};
  Bytes b;
  b.reserve(n + 8);
  while (b.size() < n) {
    b += words[rng() % 8];
    if (rng() % 5 == 0) b += std::to_string(rng() % 100000);
  }
  // The last word or number may run past n; this cuts the blob to its exact size.
  b.resize(n);
  return b;
}

// Filled once in the parent; forked children see it as a copy. bytes is the uncompressed total,
// ids holds the store's hashes in blob order, and git_ids is a file of git's ids for the git
// commands' stdin.
struct Fixture {
  fs::path dir;
  size_t count = 0;
  uint64_t bytes = 0;
  std::vector<Hash> ids;
  fs::path git_dir, git_ids;
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    char tmpl[] = "/tmp/trov-bench-store-XXXXXX";
    f.dir = ::mkdtemp(tmpl);
    f.count = object_count();
    f.git_dir = f.dir / "git";
    f.git_ids = f.dir / "git-ids";
    std::system(("git init -q --bare '" + f.git_dir.string() + "'").c_str());
    FILE* imp = ::popen(("git --git-dir='" + f.git_dir.string() + "' fast-import --quiet").c_str(), "w");
    std::ofstream ids(f.git_ids);
    for (size_t i = 0; i < f.count; ++i) {
      Bytes b = blob(i);
      f.bytes += b.size();
      f.ids.push_back(object::hash_object(ObjectKind::Blob, b));
      // The fast-import form of a blob: its length, then that many raw bytes, so newlines inside
      // the content do no harm.
      std::fprintf(imp, "blob\ndata %zu\n", b.size());
      std::fwrite(b.data(), 1, b.size(), imp);
      std::fputc('\n', imp);
      std::string head = "blob " + std::to_string(b.size());
      // Git's id is the SHA-1 of a header such as "blob 2119", a zero byte and the content. The
      // zero byte needs its explicit length of 1, as a C string would end there.
      Bytes git_id = pack::git_object_hash(pack::FORMAT_SHA1, {head, BytesView("\0", 1), b});
      static const char* hex = "0123456789abcdef";
      // The cast to uint8_t keeps bytes from 0x80 up from turning into negative indexes; 0xa3
      // gives a, then 3.
      for (char c : git_id) ids << hex[uint8_t(c) >> 4] << hex[uint8_t(c) & 15];
      ids << '\n';
    }
    ::pclose(imp);
    // Children end with _exit, so only this process removes the folder.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fixture().dir, ec);
    });
    return f;
  }();
  return f;
}

// The defaults describe a failure, so an early return of {} counts as a failed case.
struct Outcome {
  double seconds = 0;
  long max_rss_kb = 0;
  bool ok = false;
};

// Runs `work` in a child process; its time and its peak memory.
template <class F>
Outcome in_child(F&& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  // The child works on a copy of memory, so nothing it changes is seen here; time and success come
  // back through the pipe.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The clock starts inside the child, so the fork is not part of the time.
    auto t0 = std::chrono::steady_clock::now();
    bool ok = work();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double out[2] = {s, ok ? 1.0 : 0.0};
    (void)!::write(fds[1], out, sizeof out);
    ::_exit(0);
  }
  ::close(fds[1]);
  // Stays zero if the child dies before it writes, which makes ok false below.
  double in[2] = {0, 0};
  (void)!::read(fds[0], in, sizeof in);
  ::close(fds[0]);
  int status = 0;
  // wait4 reports on this one child, whereas RUSAGE_CHILDREN would give the largest of all
  // children so far.
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  return {in[0], ru.ru_maxrss, in[1] == 1.0 && WIFEXITED(status)};
}

// Runs a command with stdin and stdout from and to files.
Outcome command(const std::vector<std::string>& argv, const fs::path& in, const fs::path& out) {
  // Unlike in in_child, the time covers the fork, the start of the program and its exit.
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int i = ::open(in.c_str(), O_RDONLY), o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(i, 0);
    ::dup2(o, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp needs a null at the end. If it fails, the child exits with 127 and the outcome is not
    // ok.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {s, ru.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

void report(benchmark::State& state, const Outcome& o, uint64_t bytes) {
  if (!o.ok) state.SkipWithError("the case failed");
  // The cases are registered with UseManualTime, so this is the time the benchmark shows.
  state.SetIterationTime(o.seconds);
  // MB is a million bytes: 60,000,000 bytes in 2 s give 30. The lower bound avoids a division by
  // zero. Memory comes in KiB, hence the 1024 below.
  state.counters["MB/s"] = double(bytes) / 1e6 / std::max(o.seconds, 1e-9);
  state.counters["peak_MiB"] = double(o.max_rss_kb) / 1024.0;
  state.counters["objects"] = double(fixture().count);
}

// One file per mode, so that a read case finds what the write case of the same mode left.
fs::path db_file(bool packs_on) { return fixture().dir / (packs_on ? "packs.db" : "rows.db"); }

// Called inside the child only, because an SQLite connection must not be carried across a fork.
// The stores are set before the connection moves into the Db.
std::optional<sql::Db> open_db(bool packs_on) {
  auto conn = db::open_sqlite(db_file(packs_on), false);
  if (!conn) return std::nullopt;
  auto s = packs::new_store(packs_on, nullptr);
  s->cache_dir = fixture().dir / "cache";
  sql::Stores stores;
  packs::attach(stores, s);
  (*conn)->set_stores(stores);
  return sql::Db::sqlite(std::move(*conn));
}

void BM_StoreWrite(benchmark::State& state) {
  const bool packs_on = state.range(0) != 0;
  Fixture& f = fixture();
  for (auto _ : state) {
    // Each write starts without the earlier database file; a missing one is no error.
    fs::remove(db_file(packs_on));
    auto o = in_child([&] {
      auto d = open_db(packs_on);
      if (!d) return false;
      // One transaction per 1000 blobs: 20000 make 20, and std::min ends the last one at count.
      // The blobs are generated within the timed work.
      for (size_t start = 0; start < f.count; start += 1000) {
        auto r = sql::run_blocking(*d, sql::StopContext::none(), false, [&](sql::Conn& c) -> sql::DbResult<int> {
          auto tx = TROV_TRY(c.begin());
          db::ConnObjects objects(c);
          for (size_t i = start; i < std::min(f.count, start + 1000); ++i)
            if (!db::put_object(objects, 1, ObjectKind::Blob, blob(i))) return std::unexpected(sql::DbError::other("put"));
          TROV_TRY(tx.commit());
          return 0;
        });
        if (!r) return false;
      }
      return true;
    });
    report(state, o, f.bytes);
  }
}

// Needs the database BM_StoreWrite left for the same argument, so the write cases are registered
// first.
void BM_StoreRead(benchmark::State& state) {
  const bool packs_on = state.range(0) != 0;
  Fixture& f = fixture();
  for (auto _ : state) {
    auto o = in_child([&] {
      auto d = open_db(packs_on);
      if (!d) return false;
      auto r = sql::run_blocking(*d, sql::StopContext::none(), true, [&](sql::Conn& c) -> sql::DbResult<uint64_t> {
        db::ConnObjects objects(c);
        uint64_t n = 0;
        for (const Hash& id : f.ids) {
          auto b = db::get_object(objects, 1, id);
          // Both a failed read and an object that is not there end the case.
          if (!b || !*b) return std::unexpected(sql::DbError::other("missing"));
          n += (*b)->size();
        }
        return n;
      });
      // The sizes must add up to the fixture's total, so a short read fails the case too.
      return r && *r == f.bytes;
    });
    report(state, o, f.bytes);
  }
}

void BM_GitPackObjects(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto o = command({"git", "--git-dir=" + f.git_dir.string(), "pack-objects", "-q", "--stdout"}, f.git_ids,
                     f.dir / "git.pack");
    report(state, o, f.bytes);
  }
}

void BM_GitCatFileBatch(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // For each id on stdin, git prints a header line and the content; writing to /dev/null leaves
    // out the cost of storing it.
    auto o = command({"git", "--git-dir=" + f.git_dir.string(), "cat-file", "--batch"}, f.git_ids, "/dev/null");
    report(state, o, f.bytes);
  }
}

// One iteration each, timed by hand as the work happens in child processes.
BENCHMARK(BM_StoreWrite)->ArgName("packs")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreRead)->ArgName("packs")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitPackObjects)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitCatFileBatch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
