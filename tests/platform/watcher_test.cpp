// The file watcher on real folders: changes anywhere below the root arrive,
// also in folders made after the watch began; quiet times out.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/watcher.h"
#include "tests/temp_dir.h"

namespace trov::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

Watcher::Received within(Watcher& w, int ms) { return w.receive_until(Clock::now() + std::chrono::milliseconds(ms)); }

TEST(Watcher, ChangesBelowTheRootArriveAndQuietTimesOut) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "old" / "deep");
  auto w = Watcher::start(dir.path());
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(within(**w, 100), Watcher::Received::TimedOut);

  write(dir.path() / "old" / "deep" / "a.txt", "a\n");
  EXPECT_EQ(within(**w, 2000), Watcher::Received::Notification);
  // One write raises several events (create, modify, close); let them all arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  (*w)->discard();
  EXPECT_EQ(within(**w, 100), Watcher::Received::TimedOut);

  // A folder made while watching is watched too, and so is one made inside it
  // at once (before its own watch could be set up).
  fs::create_directories(dir.path() / "new" / "inner");
  EXPECT_EQ(within(**w, 2000), Watcher::Received::Notification);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  (*w)->discard();
  write(dir.path() / "new" / "inner" / "b.txt", "b\n");
  EXPECT_EQ(within(**w, 2000), Watcher::Received::Notification);
  (*w)->discard();

  // A folder removed and made again under the same name is watched again.
  fs::remove_all(dir.path() / "old");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fs::create_directories(dir.path() / "old");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  (*w)->discard();
  write(dir.path() / "old" / "c.txt", "c\n");
  EXPECT_EQ(within(**w, 2000), Watcher::Received::Notification);
  EXPECT_FALSE((*w)->polling());
}

TEST(Watcher, SkippedEntriesOfTheRootAreNotWatched) {
  test::TempDir dir;
  fs::create_directories(dir.path() / ".trov" / "ops");
  auto w = Watcher::start(dir.path(), {".trov"});
  ASSERT_TRUE(w) << w.error();
  write(dir.path() / ".trov" / "ops" / "1.json", "{}");
  write(dir.path() / ".trov" / "state", "x");
  fs::remove_all(dir.path() / ".trov");
  fs::create_directories(dir.path() / ".trov");
  EXPECT_EQ(within(**w, 300), Watcher::Received::TimedOut);
  write(dir.path() / "a.txt", "a\n");
  EXPECT_EQ(within(**w, 2000), Watcher::Received::Notification);
}

TEST(Watcher, AMissingRootIsRefused) {
  test::TempDir dir;
  auto w = Watcher::start(dir.path() / "nowhere");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().find("nowhere"), std::string::npos) << w.error();
}

}  // namespace
}  // namespace trov::platform
