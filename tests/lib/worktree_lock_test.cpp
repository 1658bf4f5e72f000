/*
 * Checks that a worktree's lock keeps other processes out while its holder may ask for it again.
 * Contention needs real processes, so the tests fork: one child holds the lock for a while, and
 * free_for_another_process asks from a fresh child whether it can be taken. Within one process,
 * repeated lock calls are ended by a single unlock, under another spelling of the root too.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "lib/worktree/lock.h"
#include "platform/file_lock.h"
#include "tests/lib/worktree_fixture.h"

namespace trov::worktree {
namespace {

using worktree_test::TempDir;

// Whether another process could take the lock now (asked from a child).
bool free_for_another_process(const std::filesystem::path& root) {
  // The answer comes back as the exit status: 0 when the child got the lock, 1 when it did not.
  // The child's end frees what it took, so asking leaves the lock as it was.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto f = platform::FileLock::open((root / ".trov" / "lock").string());
    ::_exit(f && f->try_lock().value_or(false) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(WorktreeLock, SecondProcessWaitsAndSaysSoOnce) {
  TempDir dir;
  auto root = dir.path() / "wt";  // .trov is made by the lock
  // The child writes its byte after its lock call returns, so the parent starts to wait only once
  // the lock is held.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    bool ok = static_cast<bool>(lock(root));
    char c = ok ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  ::close(ready[0]);

  // Catch what this process prints to standard error while it waits.
  auto err_path = dir.path() / "stderr";
  int saved = ::dup(2);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(err, 2);
  auto start = std::chrono::steady_clock::now();
  auto r = lock(root);
  auto waited = std::chrono::steady_clock::now() - start;
  ::dup2(saved, 2);
  ::close(saved);
  ::close(err);
  int status = 0;
  ::waitpid(pid, &status, 0);

  ASSERT_TRUE(r) << r.error().display();
  // The child sleeps 1500 ms after its byte; asking for 1000 leaves 500 ms for a parent that is
  // scheduled late.
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_EQ(worktree_test::get(err_path), "waiting for another trov command in " + root.string() + " ...\n");
  EXPECT_TRUE(holds_lock(root));
  EXPECT_FALSE(free_for_another_process(root));
  unlock(root);
  EXPECT_TRUE(free_for_another_process(root));
}

TEST(WorktreeLock, ReentrantAndReleasedByOneUnlock) {
  TempDir dir;
  auto root = dir.path();
  worktree_test::put(root / ".trov" / "lock", "left by someone");
  ASSERT_TRUE(lock(root));
  ASSERT_TRUE(lock(root.string() + "/"));  // the same root
  EXPECT_TRUE(holds_lock(root.string() + "//"));
  EXPECT_FALSE(free_for_another_process(root));

  // The nesting rule: an inner routine that found the lock held leaves it.
  bool was_held = holds_lock(root);
  // was_held is true, so the unlock below is skipped; it would end the outer caller's hold too.
  ASSERT_TRUE(lock(root));
  if (!was_held) unlock(root);
  EXPECT_TRUE(holds_lock(root));

  unlock(root);
  EXPECT_FALSE(holds_lock(root));
  EXPECT_TRUE(free_for_another_process(root));
  EXPECT_EQ(worktree_test::get(root / ".trov" / "lock"), "left by someone");
}

TEST(WorktreeLock, OneWorktreeSpelledThroughALinkIsOneLock) {
  TempDir dir;
  auto root = dir.path() / "real";
  auto alias = dir.path() / "alias";
  std::filesystem::create_directories(root);
  std::filesystem::create_directory_symlink(root, alias);
  ASSERT_TRUE(lock(root));
  // Without the identity check this would wait on this very process.
  ASSERT_TRUE(lock(alias));
  EXPECT_TRUE(holds_lock(alias));
  unlock(alias);
  EXPECT_FALSE(holds_lock(root));
  EXPECT_TRUE(free_for_another_process(root));
}

}  // namespace
}  // namespace trov::worktree
