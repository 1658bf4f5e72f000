/*
 * Checks that a table of function pointers can be filled from a shared library at run time, using
 * zlib, which the test also calls directly to compare answers. Loading goes through a callback
 * that takes each function by name; failures come back as error text. The last test wraps the same
 * loading in a counter to show that one open serves several threads.
 */
#include "platform/shared_library.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>
#include <vector>

namespace trov::platform {
namespace {

#define TEST_LIBZ_FUNCTIONS(X) X(zlibVersion) X(crc32)
struct LibZ {
  TEST_LIBZ_FUNCTIONS(TROV_SHARED_FUNCTION)
};

TEST(SharedLibrary, FillsTheTableFromTheLibrary) {
  auto t = load_functions<LibZ>("libz.so.1", [](SharedLibrary& lib, LibZ& t) {
    // Each expansion must end in an operator, so the closing true completes the expression.
    return TEST_LIBZ_FUNCTIONS(TROV_TAKE_FUNCTION) true;
  });
  ASSERT_TRUE(t) << t.error();
  EXPECT_STREQ(t->zlibVersion(), zlibVersion());
  const Bytef abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(t->crc32(0, abc, 3), 0x352441c2u);
}

TEST(SharedLibrary, AMissingLibraryOrFunctionIsAClearError) {
  auto none = load_functions<LibZ>("libtrov-missing.so.0", [](SharedLibrary& lib, LibZ& t) {
    return TEST_LIBZ_FUNCTIONS(TROV_TAKE_FUNCTION) true;
  });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "libtrov-missing.so.0 could not be loaded: cannot open shared object file: No such file or directory");

  // The table names a function the library does not have.
  struct Wrong {
    decltype(&::zlibVersion) zlibVersion = nullptr;
    // Borrows the type of zlibVersion, since zlib declares nothing by this name.
    decltype(&::zlibVersion) not_in_zlib = nullptr;
  };
  auto wrong = load_functions<Wrong>("libz.so.1", [](SharedLibrary& lib, Wrong& t) {
    // The first take succeeds, so && goes on to the second, whose name ends up in the error.
    return lib.take(t.zlibVersion, "zlibVersion") && lib.take(t.not_in_zlib, "trov_not_in_zlib");
  });
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "libz.so.1 has no trov_not_in_zlib");
}

std::atomic<int> opened{0};

std::expected<LibZ, std::string> open_counted(const std::string& soname) {
  ++opened;
  return load_functions<LibZ>(soname, [](SharedLibrary& lib, LibZ& t) {
    return TEST_LIBZ_FUNCTIONS(TROV_TAKE_FUNCTION) true;
  });
}

TEST(OnceLoaded, OpensOnceForAllThreadsAndKeepsTheFirstAnswer) {
  static OnceLoaded<LibZ> libz("libz.so.1", open_counted);
  std::vector<const LibZ*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      auto t = libz.get();
      // Each thread writes only its own slot, so no lock is needed; a failed get leaves null,
      // which the comparison below rejects.
      if (t) seen[i] = *t;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 1);
  for (const LibZ* t : seen) EXPECT_EQ(t, &libz.table());
  EXPECT_STREQ(libz.table().zlibVersion(), zlibVersion());

  // A failure is kept too: the library is not tried again.
  static OnceLoaded<LibZ> missing("libtrov-missing.so.0", open_counted);
  EXPECT_FALSE(missing.get());
  EXPECT_FALSE(missing.get());
  // One open for libz plus one for the missing library; a retry on the second get would make it 3.
  EXPECT_EQ(opened.load(), 2);
}

}  // namespace
}  // namespace trov::platform
