#include "platform/discard.h"

#include "platform/exit_aside.h"

#include <malloc.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace trov::platform {

namespace {

std::atomic<bool> ends_with_command{false};

struct Kept {
  std::mutex m;
  std::vector<std::shared_ptr<void>> values;
  std::vector<std::thread> left;
  std::vector<std::shared_ptr<void>> dropping;
};

// Never destroyed: the exit takes its memory back with the rest.
Kept& kept() {
  static Kept* k = new Kept;
  return *k;
}

// How far the allocator grows a heap past each request, and keeps past its
// top when memory is freed. A command's threads each fill a heap of their
// own with many small blocks; grown a page at a time, each step is a
// system call that holds up every other thread's page faults meanwhile,
// and each trim hands back pages that the next blocks fault in again. In a
// process that ends with its command the heap steps are large (its pages
// are still touched only as they are used); one that keeps running is given
// glibc's default back, so that what it frees goes back to the system.
constexpr int COMMAND_HEAP_STEP = 32 << 20;
constexpr int DEFAULT_HEAP_STEP = 128 << 10;

// Waits for the work left so far; the values to drop are freed meanwhile
// when `drop` says so.
void join_left_work(bool drop) {
  Kept& k = kept();
  std::vector<std::thread> left;
  std::vector<std::shared_ptr<void>> dropping;
  {
    std::lock_guard g(k.m);
    left.swap(k.left);
    if (drop) dropping.swap(k.dropping);
  }
  dropping.clear();  // while the work left runs
  for (std::thread& t : left) t.join();
}

}  // namespace

void set_process_ends_with_command(bool ends) {
  ends_with_command.store(ends, std::memory_order_relaxed);
  (void)::mallopt(M_TOP_PAD, ends ? COMMAND_HEAP_STEP : DEFAULT_HEAP_STEP);
}
bool process_ends_with_command() { return ends_with_command.load(std::memory_order_relaxed); }

void keep_until_exit(std::shared_ptr<void> value) {
  Kept& k = kept();
  std::lock_guard g(k.m);
  k.values.push_back(std::move(value));
}

void leave_to_exit(std::function<void()> work) {
  if (!process_ends_with_command()) {
    work();
    return;
  }
  Kept& k = kept();
  std::lock_guard g(k.m);
  k.left.emplace_back(std::move(work));
}

void drop_before_exit(std::shared_ptr<void> value) {
  Kept& k = kept();
  std::lock_guard g(k.m);
  k.dropping.push_back(std::move(value));
}

void finish_left_work() { join_left_work(true); }

void finish_left_work_and_exit_aside() {
  join_left_work(false);
  if (!exit_aside()) finish_left_work();
}

}  // namespace trov::platform
