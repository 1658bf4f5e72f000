#pragma once

// /metrics (Prometheus text format 0.0.4), /healthz and /readyz.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "server/http/backend.h"
#include "server/http/message.h"

namespace trov::metrics {

// Process-wide counters of the blob store (the database's are the SQL layer's).
struct Counters {
  std::atomic<uint64_t> blob_gets{0};
  std::atomic<uint64_t> blob_gets_us{0};
  std::atomic<uint64_t> blob_puts{0};
  std::atomic<uint64_t> blob_puts_us{0};
};
Counters& counters();

void write_metric_family(std::string& out, std::string_view name, std::string_view help, std::string_view type,
                         const std::vector<std::string>& samples);
// A seconds value: shortest round-trip decimal, never an exponent, no point when whole.
std::string format_seconds(double v);
// A label value escaped for the exposition format.
std::string escape_label(std::string_view v);

}  // namespace trov::metrics

namespace trov::hosting {

// The pack store's twelve counters with their names and help texts, as
// /metrics shows them; they read 0 until the pack store counts.
std::vector<server::PackCounter> pack_counters();

http::Response metrics_text(server::Backend& backend, const http::Headers& headers);
http::Response healthz();
http::Response readyz(server::Backend& backend);

}  // namespace trov::hosting
