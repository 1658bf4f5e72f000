#pragma once

// The summary of one request's trace: where its time went, its statements
// and every event it kept.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "server/sql/trace.h"

namespace trov::trace {

struct TraceSummary {
  std::string method;
  std::string path;
  int64_t status = 0;
  std::string at;
  std::string build;
  std::string version;
  uint64_t total_us = 0;
  uint64_t run_us = 0;
  uint64_t sql_us = 0;
  uint64_t wait_us = 0;
  uint64_t blob_us = 0;
  uint64_t statements = 0;
  std::vector<TraceEvent> events;
  uint64_t dropped = 0;
};

TraceSummary request_summary(const Trace& trace, std::string_view method, std::string_view path, int64_t status,
                             uint64_t total_us);
json::Value to_json(const TraceSummary& s);

}  // namespace trov::trace
