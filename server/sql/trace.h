#pragma once

// The request trace: a per-request list of timed events (statements, waits
// for a connection, retries, whole database operations, blob-store requests),
// capped at 2000 with a count of those refused. The recorders find the trace
// in the calling thread's slot; a blocking thread gets a request's trace there
// for one database operation through trace::Scope (enter and leave). With no
// trace installed every recorder only looks at the slot.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trov::sql {
class DbError;
}

namespace trov::trace {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr size_t MAX_EVENTS = 2000;
inline constexpr size_t MAX_TEXT_BYTES = 600;

struct TraceEvent {
  const char* kind = "";
  std::string what;
  uint64_t at_us = 0;
  uint64_t dur_us = 0;
  std::optional<uint64_t> rows;
};

class Trace {
 public:
  Trace() : start_(Clock::now()) {}
  static std::shared_ptr<Trace> create() { return std::make_shared<Trace>(); }

  Instant start() const { return start_; }
  uint64_t elapsed_us() const;
  void set_visible();
  bool is_visible() const;
  std::vector<TraceEvent> events() const;
  uint64_t dropped() const;

 private:
  friend void push_event(Trace&, const char*, std::string, Instant, std::optional<uint64_t>);
  friend void push_timed(Trace&, const char*, std::string, Instant, uint64_t, std::optional<uint64_t>);
  const Instant start_;
  mutable std::mutex mu_;
  std::vector<TraceEvent> events_;
  uint64_t dropped_ = 0;
  bool visible_ = false;
};

using TracePtr = std::shared_ptr<Trace>;

// Whole microseconds of a duration, zero when negative.
uint64_t micros(Clock::duration d);

// ---------------------------------------------------------------- the slot

// Installs `t` in the calling thread's slot; returns what the slot held.
TracePtr enter(TracePtr t);
// Puts back what enter returned.
void leave(TracePtr previous);
bool is_active();
TracePtr current_thread();
// The request's trace as far as this thread knows it (the slot).
TracePtr current();
// Marks the trace in this thread's slot visible; nothing without one.
void mark_visible();

// enter() for the length of a scope, leave() on every path out of it.
class Scope {
 public:
  explicit Scope(TracePtr t) : previous_(enter(std::move(t))) {}
  ~Scope() { leave(std::move(previous_)); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  TracePtr previous_;
};

// ---------------------------------------------------------------- recording

// Appends one event whose duration runs from `start` to now (read under the
// trace's lock); a full trace only counts it as dropped.
void push_event(Trace& t, const char* kind, std::string what, Instant start, std::optional<uint64_t> rows);
// The same with a given duration in microseconds.
void push_timed(Trace& t, const char* kind, std::string what, Instant start, uint64_t dur_us,
                std::optional<uint64_t> rows);
// With the thread's trace: an event with the given duration.
void record_elapsed(const char* kind, std::string what, Instant start, Clock::duration d,
                    std::optional<uint64_t> rows);
// Alias kept for the name the connection Parts use.
inline void record_span(const char* kind, std::string what, Instant start, Clock::duration d,
                        std::optional<uint64_t> rows) {
  record_elapsed(kind, std::move(what), start, d, rows);
}

// White space runs collapsed to one space, cut at a character boundary at or
// below 600 bytes with "…" appended when cut.
std::string event_text(std::string_view text);

void record_sql(const char* kind, std::string_view statement, Instant start, std::optional<uint64_t> rows);
void record_pool_wait(const char* kind, Instant start, std::optional<uint64_t> rows = std::nullopt);
void record_sqlite_wait(const char* kind, Instant start, std::optional<uint64_t> rows = std::nullopt);
void record_retry(const char* kind, const sql::DbError& cause, Instant start,
                  std::optional<uint64_t> rows = std::nullopt);
void record_run(const char* kind, std::string_view file, uint32_t line, Instant start,
                std::optional<uint64_t> rows = std::nullopt);

// Runs the work; with a trace installed, measures it and records one event of
// `kind` with the statement's trace text.
template <class F>
auto timed_statement(const char* kind, std::string_view statement, F&& work) {
  if (!is_active()) return work();
  Instant start = Clock::now();
  auto r = work();
  if (auto t = current_thread()) push_event(*t, kind, event_text(statement), start, std::nullopt);
  return r;
}

// ---------------------------------------------------------------- blob timers

struct BlobCounters {
  std::atomic<uint64_t> gets{0}, gets_us{0}, puts{0}, puts_us{0};
};
BlobCounters& blob_counters();

// Times one blob-store read or write: counts it process-wide and, with a
// trace installed, records a "blob get" or "blob put" event whose text is
// `what` (the key, whole; with the range or the body length where given).
template <class F>
auto timed_blob(const char* kind, bool is_put, std::string what, F&& request) {
  Instant start = Clock::now();
  auto r = request();
  uint64_t us = micros(Clock::now() - start);
  auto& c = blob_counters();
  (is_put ? c.puts : c.gets).fetch_add(1, std::memory_order_relaxed);
  (is_put ? c.puts_us : c.gets_us).fetch_add(us, std::memory_order_relaxed);
  if (auto t = current_thread()) push_event(*t, kind, std::move(what), start, std::nullopt);
  return r;
}
std::string blob_range_text(uint64_t first, uint64_t length);

// ---------------------------------------------------------------- the report

struct TraceReport {
  std::string method;
  std::string path;
  uint16_t status = 0;
  std::string at;
  std::string build;
  std::string version;
  uint64_t total_us = 0, run_us = 0, sql_us = 0, wait_us = 0, blob_us = 0, statements = 0;
  std::vector<TraceEvent> events;
  uint64_t dropped = 0;
};

TraceReport build_report(const Trace& t, std::string method, std::string path, uint16_t status);
std::string event_json(const TraceEvent& e);
std::string report_json(const TraceReport& r);
// total, run, sql and wait in the Server-Timing syntax.
std::string server_timing(const TraceReport& r);

}  // namespace trov::trace
