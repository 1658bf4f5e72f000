// The loop between a worktree and the real `trov serve` on loopback (SQLite),
// through the real `trov` executable, one process per command as a user
// runs them:
// - a sync of a worktree already at the tip (the floor of every sync);
// - one changeset started, recorded and landed, and the other worktree's
//   sync that brings it;
// - the daemon (`--record --interval 1`): from an edit to the server holding
//   the new version (manual time; the settle time of 1.5 s is most of it).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_env.h"
#define TROV_TEST_BIN ::trov::bench::trov_binary()

#include "core/json.h"
#include "tests/cli/cli_process.h"
#include "tests/http/serve_process.h"
#include "tests/temp_dir.h"

namespace trov {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// A served project with two worktrees of it, w1 and w2.
struct Served {
  test::TempDir dir;
  std::unique_ptr<test::ServeProcess> server;
  std::map<std::string, std::string> env{{"TROV_HOME", (dir.path() / "home").string()},
                                         {"TROV_TOKEN_STORE", "file"},
                                         {"TROV_NO_UPDATE_CHECK", "1"},
                                         {"TROV_NO_UPDATE_HINT", "1"}};
  fs::path w1 = dir.path() / "w1", w2 = dir.path() / "w2";

  bool up(benchmark::State& state) {
    auto token = test::serve_init(dir.path() / "data");
    if (!token) return state.SkipWithError("serve init failed"), false;
    server = std::make_unique<test::ServeProcess>(dir.path());
    if (server->port() == 0) return state.SkipWithError("serve did not start"), false;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"login", server->url(""), "--token", *token},
          {"project", "create", "web"},
          {"checkout", "web", "w1"},
          {"checkout", "web", "w2"}})
      if (run(args, dir.path()).status != 0) return state.SkipWithError("setting up failed"), false;
    return true;
  }
  test::Ran run(const std::vector<std::string>& args, const fs::path& cwd) const {
    return test::run_trov(args, cwd, env);
  }
  // The server's version of a changeset (0 when it cannot be read).
  uint64_t version(const std::string& id) const {
    auto r = run({"--json", "show", id}, w1);
    auto v = json::parse(r.out);
    const json::Value* n = v ? v->find("version") : nullptr;
    return n && n->as_u64() ? *n->as_u64() : 0;
  }
  std::string start(const std::string& title) const {
    auto v = json::parse(run({"--json", "new", title}, w1).out);
    const json::Value* id = v ? v->find("id") : nullptr;
    return id && id->as_string() ? *id->as_string() : std::string();
  }
};

void BM_SyncAtTheTip(benchmark::State& state) {
  Served s;
  if (!s.up(state)) return;
  for (auto _ : state)
    if (s.run({"sync"}, s.w1).status != 0) return state.SkipWithError("sync failed");
}
BENCHMARK(BM_SyncAtTheTip)->Unit(benchmark::kMillisecond);

void BM_RecordLandAndSyncTheOther(benchmark::State& state) {
  Served s;
  if (!s.up(state)) return;
  int n = 0;
  for (auto _ : state) {
    s.start(fmt::format("Step {}", n));
    write_file(s.w1 / "steps.txt", fmt::format("{}\n", n++));
    for (const auto& [args, where] : {std::pair{std::vector<std::string>{"record"}, s.w1},
                                      std::pair{std::vector<std::string>{"land"}, s.w1},
                                      std::pair{std::vector<std::string>{"sync"}, s.w2}})
      if (s.run(args, where).status != 0) return state.SkipWithError("a step failed");
  }
}
BENCHMARK(BM_RecordLandAndSyncTheOther)->Unit(benchmark::kMillisecond);

void BM_DaemonEditToServerVersion(benchmark::State& state) {
  Served s;
  if (!s.up(state)) return;
  std::string id = s.start("Daemon");
  test::ChildArgs child(TROV_TEST_BIN, {"daemon", "--record", "--interval", "1"}, s.env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, s.w1.c_str());
  pid_t pid = -1;
  posix_spawn(&pid, TROV_TEST_BIN.c_str(), &fa, nullptr, child.argv.data(), child.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int n = 0;
  for (auto _ : state) {
    uint64_t before = s.version(id);
    auto t0 = Clock::now();
    write_file(s.w1 / "d.txt", fmt::format("edit {}\n", n++));
    while (s.version(id) <= before) {
      if (Clock::now() - t0 > std::chrono::seconds(30)) {
        state.SkipWithError("no new version within 30 s");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  kill(pid, SIGINT);
  waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_DaemonEditToServerVersion)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trov
