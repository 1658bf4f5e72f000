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

// Runs task() on the calling thread and on up to `helpers` threads of the
// process's pool at once, and returns when every run started has returned.
// The task is a loop that takes work until none is left: a helper that has
// not started when the caller's run returns is not started. The pool's
// threads are started when first needed and then kept (a pool thread may
// call this again). task must not throw.
void run_on_pool(unsigned helpers, const std::function<void()>& task);

// Starts the pool's threads up to `threads`, on a thread of their own, so
// that the calls that need them later find them waiting.
void warm_pool(unsigned threads);

}  // namespace trov::platform
