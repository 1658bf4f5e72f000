/*
 * Sums the stack sizes; a workspace without stacks gives 0.
 */
#include "lib/import/fenwark.h"

namespace trov::import {

size_t workspace_branch_count(const FenwarkWorkspace& workspace) {
  size_t n = 0;
  for (const auto& stack : workspace.stacks) n += stack.size();
  return n;
}

}  // namespace trov::import
