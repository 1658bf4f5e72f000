#include "platform/exit_aside.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/discard.h"

namespace trov::platform {
namespace {

// A process that hands its exit to the helper: the helper holds none of its
// descriptors once exit_aside returns, the process's exit status is its
// own, and the helper ends after the process has ended (it is reaped here,
// as this test takes in the orphans), having removed the files left to it.
TEST(ExitAside, TheHelperHoldsNoDescriptorAndEndsAfterTheProcess) {
  char dir[] = "/tmp/trov-exit-aside-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string left = std::string(dir) + "/left";
  std::ofstream(left) << "old entry";
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int held[2], go[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(held[0]);
    close(go[1]);
    set_process_ends_with_command();
    remove_after_exit(left);
    const bool started = exit_aside();
    close(held[1]);
    char c;
    (void)!read(go[0], &c, 1);
    _exit(started ? 7 : 1);
  }
  close(held[1]);
  close(go[0]);
  // End of file while the process still runs: only the helper could hold
  // the other end now.
  pollfd p{held[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "the pipe stays open";
  char c;
  EXPECT_EQ(read(held[0], &c, 1), 0);
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "the process is still running";
  EXPECT_TRUE(std::filesystem::exists(left)) << "removed before the process ended";
  ASSERT_EQ(write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7) << "the helper was not started";
  // The helper, an orphan now, ends by itself.
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    const pid_t r = waitpid(-1, nullptr, WNOHANG);
    if (r < 0 && errno == ECHILD) ended = true;
    else if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended) << "the helper is still running";
  EXPECT_FALSE(std::filesystem::exists(left));
  std::filesystem::remove_all(dir);
  close(held[0]);
  close(go[1]);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Anywhere but in a process that ends with its command, at once.
TEST(ExitAside, AFileLeftToTheExitGoesAtOnceElsewhere) {
  char dir[] = "/tmp/trov-exit-aside-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string left = std::string(dir) + "/left";
  std::ofstream(left) << "old entry";
  remove_after_exit(left);
  EXPECT_FALSE(std::filesystem::exists(left));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace trov::platform
