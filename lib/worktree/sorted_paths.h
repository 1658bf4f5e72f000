#pragma once

// Runs of paths kept in place in a file (.trov/index, .trov/expected), each
// given by its position: the checks a reader makes of them, and the search.

#include <atomic>
#include <cstddef>
#include <string_view>

#include "core/utf8.h"
#include "platform/parallel.h"

namespace trov::worktree {

// Whether the n paths are UTF-8, each after the one before it; checked by
// runs on several threads. path(i) gives the i-th.
template <class PathAt>
bool paths_ascending(size_t n, const PathAt& path) {
  constexpr size_t RUN = 4096;  // paths checked together on one thread
  std::atomic<bool> ok{true};
  platform::parallel_runs(n, RUN, [&](size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) {
      const std::string_view p = path(k);
      if (!is_utf8(p) || (k > 0 && !(path(k - 1) < p))) {
        ok.store(false, std::memory_order_relaxed);
        return;
      }
    }
  });
  return ok.load();
}

// The first of the n ascending paths that is not below `p`.
template <class PathAt>
size_t lower_bound_path(size_t n, const PathAt& path, std::string_view p) {
  size_t lo = 0, hi = n;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (path(mid) < p) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

}  // namespace trov::worktree
