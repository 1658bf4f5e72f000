#pragma once

// What a Fenwark workspace checkout holds: Fenwark keeps several branches
// applied at once on its own branch "fenwark/workspace", based on a target
// branch. An import takes the target as the project's history and the
// applied branches as changesets in flight.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trov::import {

// One applied branch: the commits from `base` (exclusive) to `head`.
struct FenwarkBranch {
  std::string base;                   // the parent of its oldest commit
  std::string head;                   // its newest commit
  std::vector<std::string> messages;  // its commit messages, oldest first, trimmed
  std::optional<std::string> name;    // its name, when the workspace names it
  bool operator==(const FenwarkBranch&) const = default;
};

struct FenwarkWorkspace {
  std::string target;  // the target branch's short name
  std::string base;    // where HEAD and the target meet
  // One stack per applied head not yet in the target, in the order of the
  // heads; each from the branch nearest the target up to the head's own.
  std::vector<std::vector<FenwarkBranch>> stacks;
  uint64_t base_depth = 0;  // commits on the first-parent line of `base`, itself included
  bool operator==(const FenwarkWorkspace&) const = default;
};

// The number of applied branches: every branch of every stack.
size_t workspace_branch_count(const FenwarkWorkspace& workspace);

}  // namespace trov::import
