#include "platform/discard.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace trov::platform {
namespace {

// Counts the destructions of what it owns.
struct Counted {
  std::shared_ptr<int> deaths;
  Counted(std::shared_ptr<int> d) : deaths(std::move(d)) {}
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

}  // namespace
}  // namespace trov::platform
