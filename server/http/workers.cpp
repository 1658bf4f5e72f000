/*
 * Loops each worker's step on its own thread, pausing before each step, until a shared flag ends
 * the loops and the threads are joined.
 */
#include "server/http/workers.h"

#include <fmt/format.h>

#include "server/http/log.h"

namespace trov::server {

void Workers::start(Worker w) {
  threads_.emplace_back([this, w = std::move(w)] {
    while (!stop_) {
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, w.pause, [this] { return stop_.load(); });
      }
      if (stop_) break;
      auto r = w.step(stop_);
      if (!r) log::warn("trov_server", fmt::format("{}: {}", w.doing, r.error()));
    }
  });
}

void Workers::stop() {
  {
    // Without the lock, a waiter between its check and its sleep would miss the wake-up.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace trov::server
