#pragma once

// Background workers: loops on their own threads, each one step at a time with
// a pause between steps, stopped through one flag before `serve` returns.

#include <atomic>
#include <chrono>
#include <expected>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trov::server {

// One pass of a worker. A failed pass is logged at warn level as
// "<doing>: <error>" and the loop goes on with the next.
struct Worker {
  std::string doing;  // "maintaining packs"
  std::chrono::milliseconds pause{1000};
  std::function<std::expected<void, std::string>(const std::atomic<bool>& stop)> step;
};

class Workers {
 public:
  ~Workers() { stop(); }
  void start(Worker w);
  // Raises the stop flag, wakes the pauses and joins every thread.
  void stop();
  const std::atomic<bool>& stopping() const { return stop_; }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
};

}  // namespace trov::server
