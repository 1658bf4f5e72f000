#pragma once

// Stopping a library operation at each write step: a forked child runs it
// under the fail points of test builds (SIGKILL at step N); the parent then
// opens the worktree as the next command would and compares what it sees
// with a whole run.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "lib/work/status.h"
#include "platform/fail_point.h"
#include "platform/fs.h"
#include "tests/lib/work_apply_fixture.h"

namespace trov::crash_test {

using Files = std::map<std::string, std::string>;

// The working files (.trov left out).
inline Files files_of(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  Files out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".trov") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[it->path().lexically_relative(root).generic_string()] = worktree_test::get(it->path());
  }
  return out;
}

inline bool temps_left(const std::filesystem::path& root) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (platform::is_temp_name(e.path().filename().string())) return true;
  return false;
}

// What the next command sees, through status (which opens the worktree and
// so finishes a change left unfinished): the seq, the applied changesets
// and the unrecorded edits.
inline std::string seen(const ctx::Ctx& ctx) {
  auto st = status::status(ctx);
  if (!st) return "status failed: " + st.error().display();
  std::string out = "seq " + std::to_string(st->seq) + "\n";
  for (const auto& a : st->applied) out += "applied " + a.title + "\n";
  for (const auto& u : st->unrecorded) out += u.kind + " " + u.path + "\n";
  return out;
}

// Runs the operation in a forked child under the given fail points; true
// when it got through (was neither killed nor failed).
inline bool run_with_fail_points(long kill_at, long nospace_at, const std::function<bool()>& run) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    platform::set_fail_points(kill_at, nospace_at);
    ::_exit(run() ? 0 : 1);
  }
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Killed at write step n.
inline bool run_killed_at(long n, const std::function<bool()>& run) { return run_with_fail_points(n, 0, run); }
// Every write step from n on failing with ENOSPC.
inline bool run_out_of_space_at(long n, const std::function<bool()>& run) { return run_with_fail_points(0, n, run); }

using MakeScene = std::function<std::unique_ptr<work_test::WorkFixture>()>;
using Operation = std::function<bool(work_test::WorkFixture&)>;

// Runs the operation whole on one scene for the reference, then on a fresh
// scene per step, stopped at step 1, 2, ... until it gets through.
inline void kill_at_every_step(const MakeScene& make, const Operation& run) {
  if (!platform::fail_points_compiled()) GTEST_SKIP() << "built without fail points";
  Files before_files, after_files;
  std::string before_seen, after_seen;
  {
    auto ref = make();
    before_files = files_of(ref->root);
    before_seen = seen(ref->ctx);
    ASSERT_TRUE(run(*ref));
    after_files = files_of(ref->root);
    after_seen = seen(ref->ctx);
  }
  ASSERT_TRUE(before_files != after_files || before_seen != after_seen);
  bool finished = false;
  for (long n = 1; n <= 300 && !finished; ++n) {
    SCOPED_TRACE("stopped at step " + std::to_string(n));
    auto s = make();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      platform::set_fail_points(n, 0);
      ::_exit(run(*s) ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    finished = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    EXPECT_TRUE(finished || (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)) << st;
    std::string now_seen = seen(s->ctx);
    Files now_files = files_of(s->root);
    bool before = now_files == before_files && now_seen == before_seen;
    bool after = now_files == after_files && now_seen == after_seen;
    EXPECT_TRUE(before || after) << now_seen;
    EXPECT_FALSE(temps_left(s->root));
    if (finished) {
      EXPECT_TRUE(after);
    }
  }
  EXPECT_TRUE(finished);
}

}  // namespace trov::crash_test
