// Worktree scan against `git status` on the same files: a tree of 100,000
// files in 1,000 folders, scanned with nothing changed and with 100 files
// changed since the last scan. The tree is made once per run in a temporary
// folder that is also a git repository holding the same files (committed),
// and removed at the end. The scan walks and stats on one thread and hashes
// on several; git status stats on several threads, so its one-thread figure
// is given beside it. The walk alone (listing and stat of every entry, on
// several threads) is timed too, and the walk with the last walk's memo (its
// items taken one by one, and in parts on several threads), on
// TROV_BENCH_WALK_TREE when set (a folder, e.g. a copy of the kernel tree),
// else on the same tree.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/worktree/scan.h"
#include "platform/fs.h"
#include "platform/walker.h"

namespace {

namespace fs = std::filesystem;
using namespace trov;

constexpr int FOLDERS = 1000;
constexpr int FILES_PER_FOLDER = 100;
constexpr int CHANGED = 100;

std::string file_path(const fs::path& root, int folder, int file) {
  return (root / ("d" + std::to_string(folder)) / ("f" + std::to_string(file) + ".txt")).string();
}

void write(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

struct Tree {
  fs::path root;
  bool git = false;
  int round = 0;

  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "trov-bench-scan-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    for (int d = 0; d < FOLDERS; ++d) {
      fs::create_directories(root / ("d" + std::to_string(d)));
      for (int f = 0; f < FILES_PER_FOLDER; ++f) {
        write(file_path(root, d, f), "file " + std::to_string(d) + "/" + std::to_string(f) + "\n" + std::string(64, 'x'));
      }
    }
    std::string q = "'" + root.string() + "'";
    git = run("git -C " + q + " init -q && git -C " + q + " add -A && git -C " + q +
              " -c user.name=bench -c user.email=bench@example.org commit -q -m tree && git -C " + q +
              " status --porcelain >/dev/null");
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Rewrites CHANGED files spread over the tree with new content.
  void change() {
    ++round;
    for (int i = 0; i < CHANGED; ++i) {
      write(file_path(root, (i * 37) % FOLDERS, (i * 11) % FILES_PER_FOLDER),
            "round " + std::to_string(round) + " " + std::to_string(i) + "\n");
    }
  }
  bool git_status(bool preload = true) {
    return run("git -C '" + root.string() + "' -c core.preloadIndex=" + (preload ? "true" : "false") +
               " status --porcelain >/dev/null");
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

worktree::Worktree& warm_worktree() {
  static worktree::Worktree wt = [] {
    worktree::Worktree w;
    w.root = tree().root;
    // As after a checkout: the base file map holds every file.
    if (auto m = worktree::scan(w)) w.base = std::move(*m);
    return w;
  }();
  return wt;
}

void BM_ScanUnchanged(benchmark::State& state) {
  auto& wt = warm_worktree();
  for (auto _ : state) {
    auto m = worktree::scan(wt);
    if (!m) state.SkipWithError(m.error().display().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.counters["files"] = static_cast<double>(wt.index.size());
}

void BM_Scan100Changed(benchmark::State& state) {
  auto& wt = warm_worktree();
  for (auto _ : state) {
    state.PauseTiming();
    tree().change();
    state.ResumeTiming();
    auto m = worktree::scan(wt);
    if (!m) state.SkipWithError(m.error().display().c_str());
    benchmark::DoNotOptimize(m);
  }
}

void BM_ScanColdIndex(benchmark::State& state) {
  for (auto _ : state) {
    worktree::Worktree wt;
    wt.root = tree().root;
    auto m = worktree::scan(wt);
    if (!m) state.SkipWithError(m.error().display().c_str());
    benchmark::DoNotOptimize(m);
  }
}

void BM_GitStatusUnchanged(benchmark::State& state) {
  if (!tree().git) {
    state.SkipWithError("git is not available");
    return;
  }
  tree().git_status();
  for (auto _ : state) {
    if (!tree().git_status()) state.SkipWithError("git status failed");
  }
}

// git stats its index entries on several threads; without that, one thread
// stats them all, as the scan's walk does.
void BM_GitStatusUnchangedOneThread(benchmark::State& state) {
  if (!tree().git) {
    state.SkipWithError("git is not available");
    return;
  }
  for (auto _ : state) {
    if (!tree().git_status(false)) state.SkipWithError("git status failed");
  }
}

void BM_GitStatus100Changed(benchmark::State& state) {
  if (!tree().git) {
    state.SkipWithError("git is not available");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    tree().change();
    state.ResumeTiming();
    if (!tree().git_status()) state.SkipWithError("git status failed");
  }
}

void BM_Walk(benchmark::State& state) {
  const char* env = std::getenv("TROV_BENCH_WALK_TREE");
  const std::string root = env && *env ? std::string(env) : tree().root.string();
  size_t items = 0;
  for (auto _ : state) {
    items = 0;
    platform::WalkCallbacks cb;
    cb.item = [&](platform::WalkItem&& i) {
      benchmark::DoNotOptimize(i);
      ++items;
    };
    if (auto w = platform::walk(root, cb); !w) state.SkipWithError(w.error().display().c_str());
  }
  state.counters["files"] = static_cast<double>(items);
}

// The walk with the last walk's memo of the folders, as a scan makes it when
// nothing changed: no folder is listed, only its names stat'ed again.
void BM_WalkWithMemo(benchmark::State& state) {
  const char* env = std::getenv("TROV_BENCH_WALK_TREE");
  const std::string root = env && *env ? std::string(env) : tree().root.string();
  ::sleep(3);  // folders younger than two seconds are not kept settled
  platform::WalkMemo memo;
  platform::WalkCallbacks cb;
  size_t items = 0;
  cb.item = [&](platform::WalkItem&& i) {
    benchmark::DoNotOptimize(i);
    ++items;
  };
  if (auto w = platform::walk(root, cb, nullptr, &memo); !w) state.SkipWithError(w.error().display().c_str());
  for (auto _ : state) {
    items = 0;
    platform::WalkMemo seen;
    if (auto w = platform::walk(root, cb, &memo, &seen); !w) state.SkipWithError(w.error().display().c_str());
    if (seen.served != memo.dirs.size()) state.SkipWithError("the memo did not serve every folder");
  }
  state.counters["files"] = static_cast<double>(items);
}

// The same taking the items in parts, as the quick status and diff do: the
// memo serves the whole walk, and its folders are stat'ed on several threads
// with none visited in turn.
void BM_WalkWithMemoInParts(benchmark::State& state) {
  const char* env = std::getenv("TROV_BENCH_WALK_TREE");
  const std::string root = env && *env ? std::string(env) : tree().root.string();
  ::sleep(3);  // folders younger than two seconds are not kept settled
  platform::WalkMemo memo;
  platform::WalkCallbacks cb;
  std::atomic<size_t> items{0};
  cb.item = [&](platform::WalkItem&& i) {
    benchmark::DoNotOptimize(i);
    ++items;
  };
  if (auto w = platform::walk(root, cb, nullptr, &memo); !w) state.SkipWithError(w.error().display().c_str());
  bool in_parts = false;
  cb.parts = [&](const std::vector<size_t>& sizes) { in_parts = !sizes.empty(); };
  cb.part_item = [&](size_t, platform::WalkItem&& i) {
    benchmark::DoNotOptimize(i);
    items.fetch_add(1, std::memory_order_relaxed);
  };
  for (auto _ : state) {
    items = 0;
    platform::WalkMemo seen;
    if (auto w = platform::walk(root, cb, &memo, &seen); !w) state.SkipWithError(w.error().display().c_str());
    if (!in_parts) state.SkipWithError("the memo did not serve the whole walk");
  }
  state.counters["files"] = static_cast<double>(items.load());
}

BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_WalkWithMemo)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_WalkWithMemoInParts)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ScanUnchanged)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GitStatusUnchanged)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GitStatusUnchangedOneThread)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Scan100Changed)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GitStatus100Changed)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ScanColdIndex)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
