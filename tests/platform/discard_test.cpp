/*
 * Checks when values are freed and work is run, depending on whether the process is set to end
 * with its command. With the flag off, all three calls have done their work when they return. With
 * it on, discard keeps its value alive, while drop_soon and leave_to_exit are sure to be done only
 * after finish_left_work. The flag is shared by the whole process, so each test clears it again.
 */
#include "platform/discard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace trov::platform {
namespace {

// Counts the destructions of what it owns.
struct Counted {
  std::shared_ptr<int> deaths;
  Counted(std::shared_ptr<int> d) : deaths(std::move(d)) {}
  // Moving leaves the source's pointer null, so only the final holder is counted.
  Counted(Counted&& o) noexcept = default;
  ~Counted() {
    if (deaths) ++*deaths;
  }
};

TEST(Discard, FreesAtOnceUnlessTheProcessEndsWithItsCommand) {
  auto deaths = std::make_shared<int>(0);
  ASSERT_FALSE(process_ends_with_command());
  {
    std::vector<Counted> v;
    v.emplace_back(deaths);
    discard(std::move(v));
  }
  EXPECT_EQ(*deaths, 1);

  set_process_ends_with_command();
  {
    std::vector<Counted> v;
    v.emplace_back(deaths);
    discard(std::move(v));
  }
  set_process_ends_with_command(false);
  EXPECT_EQ(*deaths, 1) << "kept until the process exits";
}

TEST(DropSoon, FreesAtOnceOrWhenTheLeftWorkIsFinished) {
  auto deaths = std::make_shared<int>(0);
  drop_soon(Counted(deaths));
  EXPECT_EQ(*deaths, 1);

  set_process_ends_with_command();
  drop_soon(Counted(deaths));
  drop_soon(Counted(deaths));
  EXPECT_EQ(*deaths, 1);
  finish_left_work();
  set_process_ends_with_command(false);
  EXPECT_EQ(*deaths, 3);
}

TEST(LeaveToExit, RunsAtOnceOrIsDoneWhenTheLeftWorkIsFinished) {
  int done = 0;
  leave_to_exit([&] { ++done; });
  EXPECT_EQ(done, 1);

  set_process_ends_with_command();
  std::atomic<int> later{0};
  for (int i = 0; i < 3; ++i)
    leave_to_exit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++later;
    });
  finish_left_work();
  set_process_ends_with_command(false);
  EXPECT_EQ(later.load(), 3);
  finish_left_work();  // nothing left: returns at once
}

}  // namespace
}  // namespace trov::platform
