// Programs run as child processes: both outputs kept apart, arguments passed
// without a shell, output bounded.

#include <gtest/gtest.h>

#include "platform/process.h"

namespace trov::platform::process {
namespace {

TEST(ProcessRun, KeepsBothOutputsAndTheExitCode) {
  auto r = run({"sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r.has_value()) << r.error().code.message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");

  // Standard input is empty: a program reading it ends at once.
  auto cat = run({"cat"});
  ASSERT_TRUE(cat.has_value());
  EXPECT_EQ(cat->exit_code, 0);
  EXPECT_EQ(cat->out, "");

  // A signal is no exit code.
  auto killed = run({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exit_code, -1);
}

TEST(ProcessRun, ArgumentsReachTheProgramAsTheyAre) {
  auto r = run({"printf", "[%s]", "a b", "$(echo x); rm -rf nothing", "*"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "[a b][$(echo x); rm -rf nothing][*]");
}

TEST(ProcessRun, ManyBytesOnBothStreamsDoNotStall) {
  // A megabyte on standard error before anything on standard output fills
  // the error pipe long before the program ends.
  auto r = run({"sh", "-c", "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero; exit 0"});
  ASSERT_TRUE(r.has_value()) << r.error().code.message();
  EXPECT_EQ(r->err.size(), 1048576u);
  EXPECT_EQ(r->out.size(), 1048576u);
}

TEST(ProcessRun, RefusesWhatItCannotStartAndEndlessOutput) {
  auto missing = run({"trov-no-such-program-here"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().started);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

  for (const char* stream : {"", ">&2"}) {
    SCOPED_TRACE(stream);
    auto endless = run({"sh", "-c", std::string("yes ") + stream}, 4096);
    ASSERT_FALSE(endless.has_value());
    EXPECT_TRUE(endless.error().started);
    EXPECT_EQ(endless.error().code, std::errc::file_too_large);
  }

  EXPECT_EQ(capture({"sh", "-c", "printf ok"}), "ok");
  EXPECT_EQ(capture({"sh", "-c", "printf ok; exit 1"}), std::nullopt);
  EXPECT_EQ(capture({"trov-no-such-program-here"}), std::nullopt);
}

}  // namespace
}  // namespace trov::platform::process
