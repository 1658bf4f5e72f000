#include "platform/parallel.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace trov::platform {

namespace {

// Threads that wait for runs of tasks. Never torn down: its threads are
// detached and wait until the process ends.
class Pool {
 public:
  static constexpr unsigned MAX_THREADS = 32;

  // noexcept: a task that throws ends the process rather than leave the
  // helpers with a ticket and a task that are gone.
  void run(unsigned helpers, const std::function<void()>& task) noexcept {
    Ticket t{&task, std::min(helpers, MAX_THREADS)};
    if (t.want > 0) {
      grow(t.want);
      std::lock_guard g(m_);
      queue_.push_back(&t);
      if (t.want >= idle_) work_.notify_all();
      else
        for (unsigned i = 0; i < t.want; ++i) work_.notify_one();
    }
    task();
    std::unique_lock lock(m_);
    if (t.want > 0) {
      std::erase(queue_, &t);  // no longer wanted
      t.want = 0;
    }
    done_.wait(lock, [&] { return t.active == 0; });
  }

  // Starts threads until there are `n` (as many as `MAX_THREADS`). Starting
  // a thread takes long enough that each new one starts two more, so that
  // they come in a few steps rather than one by one.
  void grow(unsigned n) {
    {
      std::lock_guard g(m_);
      target_ = std::max(target_, std::min(n, MAX_THREADS));
    }
    if (start_one()) start_one();
  }

 private:
  struct Ticket {
    const std::function<void()>* task;
    unsigned want;  // helpers still to start
    unsigned active = 0;
  };

  bool start_one() {
    {
      std::lock_guard g(m_);
      if (threads_ >= target_) return false;
      ++threads_;
    }
    try {
      std::thread([this] {
        if (start_one()) start_one();
        work();
      }).detach();
      return true;
    } catch (...) {
      std::lock_guard g(m_);
      --threads_;
      target_ = threads_;  // the callers run the work themselves
      return false;
    }
  }

  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      Ticket* t = queue_.front();
      if (--t->want == 0) queue_.pop_front();
      ++t->active;
      lock.unlock();
      (*t->task)();
      lock.lock();
      if (--t->active == 0) done_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable work_, done_;
  std::deque<Ticket*> queue_;
  unsigned threads_ = 0, idle_ = 0, target_ = 0;
};

std::atomic<Pool*> the_pool{nullptr};

Pool& pool() {
  static std::once_flag once;
  std::call_once(once, [] {
    the_pool.store(new Pool);
    // A child made by fork has none of the threads: it starts a pool of its
    // own (the parent's is left as it was, its lock perhaps held).
    ::pthread_atfork(nullptr, nullptr, [] { the_pool.store(new Pool); });
  });
  return *the_pool.load();
}

}  // namespace

void run_on_pool(unsigned helpers, const std::function<void()>& task) { pool().run(helpers, task); }

void warm_pool(unsigned threads) {
  Pool& p = pool();
  try {
    std::thread([&p, threads] { p.grow(threads); }).detach();
  } catch (...) {
    // started when needed
  }
}

void parallel_for(size_t n, const std::function<void(size_t)>& fn, unsigned max_threads) {
  if (n == 0) return;
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  if (max_threads != 0) hw = std::min(hw, max_threads);
  // Each index is a task of its own (a caller with many small ones gives
  // them in runs).
  size_t workers = std::min<size_t>(hw, n);
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (;;) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      fn(i);
    }
  };
  if (workers <= 1) return run();
  run_on_pool(static_cast<unsigned>(workers - 1), run);
}

void parallel_runs(size_t n, size_t run, const std::function<void(size_t, size_t)>& fn) {
  // Going through sorted data is bound by memory more than by cores.
  parallel_for((n + run - 1) / run, [&](size_t r) { fn(r * run, std::min(n, (r + 1) * run)); }, 4);
}

}  // namespace trov::platform
