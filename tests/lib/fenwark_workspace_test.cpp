/*
 * Checks that the branch count of a workspace is the sum over its stacks, not the number of
 * stacks.
 */
#include <gtest/gtest.h>

#include "lib/import/fenwark.h"

namespace trov::import {
namespace {

TEST(FenwarkWorkspace, CountsEveryBranchOfEveryStack) {
  // Only the head differs between branches, as the count does not depend on the other fields.
  auto branch = [](const char* head) { return FenwarkBranch{"base", head, {"msg"}, std::nullopt}; };
  struct Case {
    const char* name;
    std::vector<std::vector<FenwarkBranch>> stacks;
    size_t count;
  };
  // The third case tells the two counts apart: stacks of one and two branches give 3, not 2.
  const Case cases[] = {
      {"no applied branches", {}, 0},
      {"one branch", {{branch("a")}}, 1},
      {"two stacks, one of them stacked", {{branch("a")}, {branch("b"), branch("c")}}, 3},
      {"an empty stack adds nothing", {{}, {branch("a")}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FenwarkWorkspace w{"origin/main", "base", c.stacks, 7};
    EXPECT_EQ(workspace_branch_count(w), c.count);
  }
}

}  // namespace
}  // namespace trov::import
