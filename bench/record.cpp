// Recording one edit in a worktree of 100,000 files (1,000 folders of 100),
// with the stat cache warm: the scan re-reads only the edited file.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tree_walk.h"
#include "lib/ctx.h"
#include "lib/local/store.h"
#include "lib/work/new.h"
#include "lib/work/record.h"
#include "lib/work/status.h"
#include "lib/worktree/lock.h"
#include "lib/worktree/scan.h"
#include "lib/worktree/worktree.h"

namespace {

namespace fs = std::filesystem;
using namespace trov;

// Unwraps a result or throws its error text, for setup steps that cannot go on after a failure. A
// result with a void value has nothing to move out, hence the compile-time branch.
template <class R>
auto must(R r) {
  if (!r) throw std::runtime_error(r.error().display());
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*r);
}

// Owns a temporary home with the worktree, its data and its config inside, so deleting `home`
// removes everything. The constructor leaves the worktree unlocked and its stat cache warm.
struct Tree100k {
  fs::path home;
  fs::path root;
  ctx::Ctx ctx;

  Tree100k() {
    // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
    // real path.
    std::string tmpl = (fs::temp_directory_path() / "trov-bench-record-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    home = tmpl;
    root = home / "wt";
    ctx::ClientEnv env;
    env.config_dir = home;
    env.data_dir = home / "data";
    ctx = must(ctx::make(env, {}, root, std::nullopt, std::nullopt, std::nullopt));
    // The address and project are the same as in `st` below; keep the two in step.
    auto store = must(ctx::open_store(ctx, "http://127.0.0.1:9", "bench"));
    FileMap base;
    std::vector<local::ObjectEntry> objects;
    for (int d = 0; d < 1000; ++d) {
      fs::path dir = root / ("dir" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        std::string name = "file" + std::to_string(f) + ".txt";
        std::string text = "folder " + std::to_string(d) + " file " + std::to_string(f) + "\nsecond line\n";
        std::ofstream(dir / name, std::ios::binary) << text;
        // Hashed from the very text written to disk, so the base map agrees with the files and the
        // first status finds nothing edited.
        Hash id = hash::blob_id(text);
        base["dir" + std::to_string(d) + "/" + name] = FileRef{id, false, false, std::nullopt};
        objects.push_back({ObjectKind::Blob, id, text});
      }
    }
    // The blobs go in first, then the tree built from `base`, and last the worktree whose state
    // names that tree.
    must(local::insert_objects(store, objects));
    worktree::WorktreeState st;
    st.server = "http://127.0.0.1:9";
    st.project = "bench";
    st.base_tree = must(object::tree_from_files(store, base));
    st.encoding = worktree::CURRENT_ENCODING;
    must(worktree::create(root, env.data_dir, st, base));
    // Opening a worktree takes its lock, so it is released before the calls below open it again.
    worktree::unlock(root);
    record::NewOptions o;
    o.title = "bench";
    o.empty = true;
    must(record::new_changeset(ctx, o));
    must(status::status(ctx));  // warms the stat cache
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~Tree100k() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

// Has a tree of its own, so its edits and records do not alter the one the status and step
// benchmarks share.
void BM_RecordOneEdit(benchmark::State& state) {
  static Tree100k tree;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The stream is a temporary, closed at the end of this statement, so the text is written out
    // before timing resumes. The counter makes each pass differ, "edited 1" then "edited 2", so
    // there is a change to record every time.
    std::ofstream(tree.root / "dir500" / "file50.txt", std::ios::binary | std::ios::trunc)
        << "edited " << ++n << "\nsecond line\n";
    state.ResumeTiming();
    auto out = record::record(tree.ctx, {});
    if (!out) state.SkipWithError(out.error().display().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RecordOneEdit)->Unit(benchmark::kMillisecond)->Iterations(10);

// For comparison: the status of the same worktree (open, scan, compose,
// save), the part of recording that is not the record core.
Tree100k& status_tree() {
  // Built on the first call and kept until the program exits. Callers fetch it before their timing
  // loop, so the build is not measured.
  static Tree100k tree;
  return tree;
}

void BM_StatusSameTree(benchmark::State& state) {
  Tree100k& tree = status_tree();
  for (auto _ : state) {
    auto out = status::status(tree.ctx);
    if (!out) state.SkipWithError(out.error().display().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StatusSameTree)->Unit(benchmark::kMillisecond)->Iterations(10);

// The steps of a status one by one, on the same tree: finding, locking and
// loading the worktree (and dropping it), opening its local store, the scan
// with the stat cache warm, and a save with nothing changed.
void BM_StepOpenWorktree(benchmark::State& state) {
  Tree100k& tree = status_tree();
  for (auto _ : state) {
    // Declared inside the loop so that it is dropped at the end of each pass; otherwise the next
    // open would meet a lock still held. The second test catches a call that succeeded but found
    // no worktree.
    auto wt = ctx::open_worktree(tree.ctx);
    if (!wt || !*wt) state.SkipWithError("no worktree");
    benchmark::DoNotOptimize(wt);
  }
}
BENCHMARK(BM_StepOpenWorktree)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_StepOpenStore(benchmark::State& state) {
  Tree100k& tree = status_tree();
  // Opened once outside the loop, so finding, locking and loading are left out of the figure, and
  // held until the function returns.
  auto wt = must(ctx::open_worktree(tree.ctx));
  for (auto _ : state) {
    auto store = worktree::open_store(*wt);
    if (!store) state.SkipWithError(store.error().display().c_str());
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_StepOpenStore)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_StepScan(benchmark::State& state) {
  Tree100k& tree = status_tree();
  // The same worktree object serves all passes, so what one scan leaves in it is there for the
  // next.
  auto wt = must(ctx::open_worktree(tree.ctx));
  for (auto _ : state) {
    auto files = worktree::scan(*wt);
    if (!files) state.SkipWithError(files.error().display().c_str());
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_StepScan)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_StepSaveUnchanged(benchmark::State& state) {
  Tree100k& tree = status_tree();
  auto wt = must(ctx::open_worktree(tree.ctx));
  // Scanned once untimed, so the loop saves a worktree whose state is already up to date with the
  // disk.
  must(worktree::scan(*wt));
  for (auto _ : state) {
    auto r = worktree::save(*wt);
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
}
BENCHMARK(BM_StepSaveUnchanged)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
