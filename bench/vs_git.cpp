// trov next to git on the same files, whole processes timed from outside:
// the first record of a whole tree, status and diff with nothing or one file
// changed, and recording one edit or nothing. Each run starts the trov
// command and then the same git command on a copy of the same files, so the
// ratio (trov / git) of a run compares the two under the same conditions.
// The trov worktree is made offline at seq 0 with an empty base, so that
// `trov new x` records every file into one applied changeset (the state
// after a first sync of a folder or a large import).
//
// Environment:
//   TROV_BENCH_TREE  a folder whose files are copied (default: a generated
//                    tree of 100,000 files, 1,000 folders of 100)
//   TROV_BENCH_DIR   the work folder (default /tmp/trov-bench)
//   TROV_BENCH_EDIT  the file edited (default: kernel/sched/core.c or
//                    dir500/file50.txt when the tree has it, else a file of it)
//   TROV_EXE         the trov executable (default: trov beside this binary)
// For the kernel tree: bench/kernel-setup, then
//   TROV_BENCH_TREE=/tmp/trov-bench/linux-source-6.1 build-release/bench_vs_git
// Last, the same files in the base of another worktree (as after a
// checkout): status and diff there.
// The rows to read are the _median ones: time is trov's, git_s git's,
// ratio trov / git, *_peak_MiB the largest resident size of a process, and
// written_KiB / undo_points what a record with nothing changed left behind.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/tree_walk.h"
#include "lib/ctx.h"
#include "lib/local/store.h"
#include "lib/work/new.h"
#include "lib/worktree/file_map.h"
#include "lib/worktree/lock.h"
#include "lib/worktree/scan.h"
#include "lib/worktree/worktree.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace trov;

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

struct Run {
  double seconds = 0;
  double peak_mib = 0;
  int status = 0;
};

// Runs argv in dir with the extra environment; output thrown away.
Run run(const std::vector<std::string>& argv, const fs::path& dir, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& e : extra_env) envs.push_back(e);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    int null = ::open("/dev/null", O_RDWR);
    int err = ::open((dir.parent_path() / "last-stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err >= 0 ? err : null, 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  auto end = std::chrono::steady_clock::now();
  Run r;
  r.seconds = std::chrono::duration<double>(end - start).count();
  r.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Runs work in a forked child and waits for it; what it threw is printed
// there and thrown again here as a failure.
template <class F>
void in_child(F&& work) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int code = 0;
    try {
      work();
    } catch (const std::exception& e) {
      fmt::print(stderr, "{}\n", e.what());
      code = 1;
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("setting up in a child failed");
}

void must_run(const std::vector<std::string>& argv, const fs::path& dir) {
  if (Run r = run(argv, dir); r.status != 0)
    throw std::runtime_error(fmt::format("{} answered {} (its errors: {})", argv.front(), r.status,
                                         (dir.parent_path() / "last-stderr.txt").string()));
}

uint64_t bytes_under(const fs::path& p) {
  uint64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  return n;
}

size_t files_in(const fs::path& p) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) ++n;
  return n;
}

struct Trees {
  fs::path work, home, trov_root, git_root;
  std::string edit;
  std::string trov_exe;
  int edits = 0;

  Trees() {
    std::string source = env_or("TROV_BENCH_TREE", "");
    work = fs::path(env_or("TROV_BENCH_DIR", "/tmp/trov-bench")) /
           (source.empty() ? std::string("vs-git-tree100k") : "vs-git-" + fs::path(source).filename().string());
    home = work / "home";
    trov_root = work / "trov";
    git_root = work / "git";
    fs::path self = fs::read_symlink("/proc/self/exe");
    trov_exe = env_or("TROV_EXE", (self.parent_path() / "trov").string());

    fs::remove_all(work);
    fs::create_directories(trov_root);
    fs::create_directories(git_root);
    if (source.empty()) {
      for (int d = 0; d < 1000; ++d) {
        fs::path dir = trov_root / ("dir" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 100; ++f)
          std::ofstream(dir / ("file" + std::to_string(f) + ".txt"), std::ios::binary)
              << "folder " << d << " file " << f << "\nsecond line\n";
      }
    } else {
      must_run({"cp", "-a", source + "/.", trov_root.string()}, work);
    }
    must_run({"cp", "-a", trov_root.string() + "/.", git_root.string()}, work);
    edit = env_or("TROV_BENCH_EDIT", fs::exists(trov_root / "kernel/sched/core.c") ? "kernel/sched/core.c"
                                                                                     : "dir500/file50.txt");
    if (!fs::exists(trov_root / edit))  // another tree: its first file
      for (const auto& e : fs::recursive_directory_iterator(trov_root))
        if (e.is_regular_file()) {
          edit = fs::relative(e.path(), trov_root).string();
          break;
        }
    fresh_git();
    fresh_trov();
  }

  std::vector<std::string> trov_env() const { return {"TROV_HOME=" + home.string()}; }

  void fresh_git() {
    fs::remove_all(git_root / ".git");
    must_run({"git", "init", "-q"}, git_root);
    must_run({"git", "config", "user.email", "bench@example.com"}, git_root);
    must_run({"git", "config", "user.name", "bench"}, git_root);
  }

  // A worktree at seq 0 with an empty base, its server unreachable.
  void fresh_trov() {
    fs::remove_all(trov_root / ".trov");
    fs::remove_all(home);
    ctx::ClientEnv env;
    env.config_dir = home;
    env.data_dir = home / "data";
    auto c = ctx::make(env, {}, trov_root, std::nullopt, std::nullopt, std::nullopt);
    if (!c) throw std::runtime_error(c.error().display());
    if (auto store = ctx::open_store(*c, "http://127.0.0.1:9", "bench"); !store)
      throw std::runtime_error(store.error().display());
    worktree::WorktreeState st;
    st.server = "http://127.0.0.1:9";
    st.project = "bench";
    st.encoding = worktree::CURRENT_ENCODING;
    if (auto wt = worktree::create(trov_root, env.data_dir, st, FileMap{}); !wt)
      throw std::runtime_error(wt.error().display());
    worktree::unlock(trov_root);
  }

  // The same new text in both copies.
  void edit_file() {
    ++edits;
    for (const fs::path& root : {trov_root, git_root})
      std::ofstream(root / edit, std::ios::binary | std::ios::app) << "/* bench edit " << edits << " */\n";
  }

  Run trov(const std::vector<std::string>& args) {
    std::vector<std::string> argv{trov_exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, trov_root, trov_env());
  }
  Run git(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, git_root);
  }
};

Trees& trees() {
  static Trees t;
  return t;
}

void report(benchmark::State& state, const Run& t, const Run& g) {
  state.SetIterationTime(t.seconds);
  state.counters["git_s"] = g.seconds;
  state.counters["ratio"] = t.seconds / g.seconds;
  state.counters["trov_peak_MiB"] = t.peak_mib;
  state.counters["git_peak_MiB"] = g.peak_mib;
}

// The trov and the git command of a run, trov first in one run and git
// first in the next, so that neither always meets the caches as the other
// left them.
template <class T, class G>
std::pair<Run, Run> in_turn(T&& trov, G&& git) {
  static unsigned turn = 0;
  if (turn++ % 2 == 0) {
    Run t = trov();
    return {t, git()};
  }
  Run g = git();
  return {trov(), g};
}

Run both(const Run& a, const Run& b) {
  return Run{a.seconds + b.seconds, std::max(a.peak_mib, b.peak_mib), a.status ? a.status : b.status};
}

void BM_FirstRecord(benchmark::State& state) {
  Trees& t = trees();
  for (auto _ : state) {
    t.fresh_trov();
    t.fresh_git();
    Run tr = t.trov({"new", "x"});
    Run add = t.git({"add", "-A"});  // before the commit: argument order is unspecified
    Run gr = both(add, t.git({"commit", "-qm", "x"}));
    if (tr.status != 0 || gr.status != 0)
      state.SkipWithError(fmt::format("trov answered {}, git {}; see last-stderr.txt", tr.status, gr.status).c_str());
    report(state, tr, gr);
  }
}

// The trov command next to the git one, after the same edit when asked.
void side_by_side(benchmark::State& state, const std::vector<std::string>& trov_args,
                  const std::vector<std::string>& git_args, bool edit) {
  Trees& t = trees();
  for (auto _ : state) {
    if (edit) t.edit_file();
    auto [tr, gr] = in_turn([&] { return t.trov(trov_args); }, [&] { return t.git(git_args); });
    if (tr.status != 0 || gr.status != 0) state.SkipWithError("a command failed");
    report(state, tr, gr);
  }
}

void BM_StatusNothingChanged(benchmark::State& state) { side_by_side(state, {"status"}, {"status"}, false); }
void BM_StatusOneEdit(benchmark::State& state) { side_by_side(state, {"status"}, {"status"}, true); }
void BM_DiffOneEdit(benchmark::State& state) { side_by_side(state, {"diff"}, {"diff"}, true); }
void BM_RecordOneEdit(benchmark::State& state) { side_by_side(state, {"record"}, {"commit", "-qam", "edit"}, true); }

// git answers 1 (nothing to commit); trov must answer 0, write nothing and
// take no undo point.
void BM_RecordNothingChanged(benchmark::State& state) {
  Trees& t = trees();
  for (auto _ : state) {
    uint64_t before = bytes_under(t.home) + bytes_under(t.trov_root / ".trov");
    size_t ops_before = files_in(t.trov_root / ".trov" / "ops");
    auto [tr, gr] = in_turn([&] { return t.trov({"record"}); }, [&] { return t.git({"commit", "-qam", "nothing"}); });
    if (tr.status != 0) state.SkipWithError("trov record failed");
    report(state, tr, gr);
    uint64_t after = bytes_under(t.home) + bytes_under(t.trov_root / ".trov");
    state.counters["written_KiB"] = (static_cast<double>(after) - static_cast<double>(before)) / 1024.0;
    state.counters["undo_points"] =
        static_cast<double>(files_in(t.trov_root / ".trov" / "ops")) - static_cast<double>(ops_before);
  }
}

// The same files in the base of a worktree instead (the state after a
// checkout), with one empty changeset applied: status and diff against the
// same git command on the git copy.
struct InBase {
  fs::path root, home;
  std::string trov_exe;

  explicit InBase(Trees& t) : root(t.work / "trov-base"), home(t.work / "home-base"), trov_exe(t.trov_exe) {
    if (t.git({"rev-parse", "-q", "--verify", "HEAD"}).status != 0) {  // run without the first record
      must_run({"git", "add", "-A"}, t.git_root);
      must_run({"git", "commit", "-qm", "x"}, t.git_root);
    }
    fs::remove_all(root);
    fs::remove_all(home);
    fs::create_directories(root);
    // The files only: git may be packing its objects in the background.
    for (const auto& e : fs::directory_iterator(t.git_root))
      if (e.path().filename() != ".git") must_run({"cp", "-a", e.path().string(), root.string()}, t.work);
    // Made in a child process: a child inherits the bench's peak size
    // (ru_maxrss counts the forked copy), so the bench itself stays small.
    in_child([&] { make_worktree(); });
    if (trov({"status"}).status != 0) throw std::runtime_error("trov status failed");  // the stat cache warm
  }

  void make_worktree() {
    ctx::ClientEnv env;
    env.config_dir = home;
    env.data_dir = home / "data";
    auto c = ctx::make(env, {}, root, std::nullopt, std::nullopt, std::nullopt);
    if (!c) throw std::runtime_error(c.error().display());
    auto store = ctx::open_store(*c, "http://127.0.0.1:9", "bench");
    if (!store) throw std::runtime_error(store.error().display());
    worktree::WorktreeState st;
    st.server = "http://127.0.0.1:9";
    st.project = "bench";
    st.encoding = worktree::CURRENT_ENCODING;
    auto wt = worktree::create(root, env.data_dir, st, FileMap{});
    if (!wt) throw std::runtime_error(wt.error().display());
    // What a scan sees becomes the base, its blobs stored.
    auto files = worktree::scan(*wt);
    if (!files) throw std::runtime_error(files.error().display());
    std::vector<local::ObjectEntry> batch;
    auto flush = [&] {
      if (auto r = local::insert_objects(*store, batch); !r) throw std::runtime_error(r.error().display());
      batch.clear();
    };
    for (const auto& [path, ref] : *files) {
      auto bytes = worktree::read_file(*wt, path);
      if (!bytes || !*bytes) throw std::runtime_error("cannot read " + path);
      batch.push_back({ObjectKind::Blob, ref.blob, std::move(**bytes)});
      if (batch.size() == 1000) flush();
    }
    flush();
    auto tree = object::tree_from_files(*store, *files);
    if (!tree) throw std::runtime_error(tree.error().display());
    wt->state.base_tree = *tree;
    worktree::set_base_map(*wt, std::move(*files), *tree);
    if (auto saved = worktree::save(*wt); !saved) throw std::runtime_error(saved.error().display());
    worktree::unlock(root);
    record::NewOptions o;
    o.title = "empty";
    o.empty = true;
    if (auto made = record::new_changeset(*c, o); !made) throw std::runtime_error(made.error().display());
  }

  Run trov(const std::vector<std::string>& args) {
    std::vector<std::string> argv{trov_exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, root, {"TROV_HOME=" + home.string()});
  }
};

InBase& in_base() {
  static InBase b(trees());
  return b;
}

void BM_StatusInBaseNothingChanged(benchmark::State& state) {
  Trees& t = trees();
  InBase& b = in_base();
  for (auto _ : state) {
    auto [tr, gr] = in_turn([&] { return b.trov({"status"}); }, [&] { return t.git({"status"}); });
    if (tr.status != 0 || gr.status != 0) state.SkipWithError("a command failed");
    report(state, tr, gr);
  }
}

void BM_DiffInBaseOneEdit(benchmark::State& state) {
  Trees& t = trees();
  InBase& b = in_base();
  for (auto _ : state) {
    ++t.edits;
    for (const fs::path& root : {b.root, t.git_root})
      std::ofstream(root / t.edit, std::ios::binary | std::ios::app) << "/* bench edit " << t.edits << " */\n";
    auto [tr, gr] = in_turn([&] { return b.trov({"diff"}); }, [&] { return t.git({"diff"}); });
    if (tr.status != 0 || gr.status != 0) state.SkipWithError("a command failed");
    report(state, tr, gr);
  }
}

#define VS_GIT(name, reps) \
  BENCHMARK(name)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(reps)

VS_GIT(BM_FirstRecord, 3);
VS_GIT(BM_StatusNothingChanged, 5);
VS_GIT(BM_StatusOneEdit, 5);
VS_GIT(BM_DiffOneEdit, 5);
VS_GIT(BM_RecordOneEdit, 5);
VS_GIT(BM_RecordNothingChanged, 5);
VS_GIT(BM_StatusInBaseNothingChanged, 5);
VS_GIT(BM_DiffInBaseOneEdit, 5);

}  // namespace
