#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace trov::platform {

void parallel_for(size_t n, const std::function<void(size_t)>& fn, unsigned max_threads) {
  if (n == 0) return;
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  if (max_threads != 0) hw = std::min(hw, max_threads);
  // Small batches are not worth a thread each.
  size_t workers = std::min<size_t>(hw, (n + 15) / 16);
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (;;) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      fn(i);
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 1; t < workers; ++t) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();
}

void parallel_runs(size_t n, size_t run, const std::function<void(size_t, size_t)>& fn) {
  // Going through sorted data is bound by memory more than by cores.
  parallel_for((n + run - 1) / run, [&](size_t r) { fn(r * run, std::min(n, (r + 1) * run)); }, 4);
}

}  // namespace trov::platform
