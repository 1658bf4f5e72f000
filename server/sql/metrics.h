#pragma once

// The SQL layer's process-wide counters, changed only by atomic additions and
// read without locks by the metrics endpoint. Times are whole microseconds.

#include <atomic>
#include <cstdint>

namespace trov::sql {

struct Metrics {
  // Round trips to PostgreSQL and the time spent on them.
  std::atomic<uint64_t> statements{0};
  std::atomic<uint64_t> statements_us{0};
  // Transactions stopped early (client gone, or past TROV_TX_MAX_SECS).
  std::atomic<uint64_t> stopped{0};
  // Pool: calls that had to wait, their time, connections lent now.
  std::atomic<uint64_t> pool_waits{0};
  std::atomic<uint64_t> pool_wait_us{0};
  std::atomic<int64_t> pool_in_use{0};
  // Runner: retried transactions and transactions that failed after their last retry.
  std::atomic<uint64_t> retries{0};
  std::atomic<uint64_t> retries_exhausted{0};
};

Metrics& metrics();

}  // namespace trov::sql
