// `apply` killed at each write step (a forked child under the fail points
// of test builds, the server a fake in memory): the next command that opens
// the worktree finds it as before or as after the apply, with the user's
// edits kept and no temporary file left.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "lib/work/apply.h"
#include "lib/work/status.h"
#include "platform/fail_point.h"
#include "platform/fs.h"
#include "tests/lib/work_apply_fixture.h"

namespace trov::record {
namespace {

namespace fs = std::filesystem;
using work_test::WorkFixture;
using Files = std::map<std::string, std::string>;

const Files kBase = {{"f0", "zero\n"}, {"f1", "one\n"},  {"f2", "two\n"},   {"f3", "three\n"},
                     {"f4", "four\n"}, {"d/f5", "five\n"}, {"d/f6", "six\n"}, {"both", "1\n2\n3\n4\n5\n"}};

struct Scene {
  WorkFixture f{12, kBase};
  Uuid id;
  Scene() {
    id = f.add_changeset("A", 12,
                         {{"f0", "zero!\n"},
                          {"f1", "one!\n"},
                          {"f2", std::nullopt},
                          {"d/f5", std::nullopt},
                          {"new1", "new one\n"},
                          {"d/e/new2", "new two\n"},
                          {"both", "1\n2\n3\n4\nfive\n"}},
                         kBase)
             .id;
    f.write("both", "ONE\n2\n3\n4\n5\n");  // an edit the apply merges with its own
    f.write("mine.txt", "untracked\n");
  }
  Files files() const {
    Files out;
    for (auto it = fs::recursive_directory_iterator(f.root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".trov") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) out[it->path().lexically_relative(f.root).generic_string()] = worktree_test::get(it->path());
    }
    return out;
  }
  bool temps_left() const {
    for (const auto& e : fs::recursive_directory_iterator(f.root))
      if (platform::is_temp_name(e.path().filename().string())) return true;
    return false;
  }
};

// What the next command sees: the applied changesets and the unrecorded edits.
std::string seen(Scene& s) {
  auto st = status::status(s.f.ctx);
  if (!st) return "status failed: " + st.error().display();
  std::string out;
  for (const auto& a : st->applied) out += "applied " + a.title + "\n";
  for (const auto& u : st->unrecorded) out += u.kind + " " + u.path + "\n";
  return out;
}

TEST(ApplyCrash, KilledAtEachWriteStepTheNextCommandSeesBeforeOrAfter) {
  if (!platform::fail_points_compiled()) GTEST_SKIP() << "built without fail points";
  Files before_files, after_files;
  std::string before_seen, after_seen;
  {
    Scene ref;
    before_files = ref.files();
    before_seen = seen(ref);
    auto out = apply_changeset(ref.f.ctx, ref.id.to_string());
    ASSERT_TRUE(out) << out.error().display();
    after_files = ref.files();
    after_seen = seen(ref);
  }
  ASSERT_EQ(after_files.at("both"), "ONE\n2\n3\n4\nfive\n");
  bool finished = false;
  for (long n = 1; n <= 200 && !finished; ++n) {
    SCOPED_TRACE("stopped at step " + std::to_string(n));
    Scene s;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      platform::set_fail_points(n, 0);
      auto out = apply_changeset(s.f.ctx, s.id.to_string());
      ::_exit(out ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    finished = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    EXPECT_TRUE(finished || (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)) << st;
    std::string now_seen = seen(s);
    Files now_files = s.files();
    bool before = now_files == before_files && now_seen == before_seen;
    bool after = now_files == after_files && now_seen == after_seen;
    EXPECT_TRUE(before || after) << now_seen;
    EXPECT_FALSE(s.temps_left());
    if (finished) {
      EXPECT_TRUE(after);
    }
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace trov::record
