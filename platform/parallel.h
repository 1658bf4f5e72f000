#pragma once

// Runs fn(0) ... fn(n - 1) on a small pool of worker threads (one per
// processor, at most `max_threads` when given) and returns when all are done.
// The calling thread takes part. fn must not throw.

#include <cstddef>
#include <functional>

namespace trov::platform {

void parallel_for(size_t n, const std::function<void(size_t)>& fn, unsigned max_threads = 0);

// The same over [0, n) in runs of `run` (the last one shorter), on at most
// four threads: fn(lo, hi) for each, so that each call has its own span of
// a sorted sequence.
void parallel_runs(size_t n, size_t run, const std::function<void(size_t lo, size_t hi)>& fn);

}  // namespace trov::platform
