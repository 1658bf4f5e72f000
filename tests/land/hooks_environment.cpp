// Every landing test runs with the landing engine's hooks in the db layer,
// as the server installs them at start-up.

#include <gtest/gtest.h>

#include "server/land/install.h"

namespace {

class LandHooks : public ::testing::Environment {
 public:
  void SetUp() override { trov::ops::install_land_hooks(); }
};

[[maybe_unused]] ::testing::Environment* const land_hooks = ::testing::AddGlobalTestEnvironment(new LandHooks);

}  // namespace
