/*
 * Records timed events into the trace held by the calling thread's slot and turns a trace into a
 * report. The record functions copy the slot's pointer and, when it is set, go through push_event
 * or push_timed, which append under the trace's mutex. build_report takes a copy of the events and
 * adds up their durations by kind; report_json and server_timing then format that report without
 * touching the trace. A trace has to be installed with enter before anything is recorded, and
 * leave must run on the same thread.
 */
#include "server/sql/trace.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/build_info.h"
#include "core/hash.h"
#include "core/json_writer.h"
#include "core/utf8.h"
#include "server/sql/error.h"
#include "server/sql/text.h"

namespace trov::trace {
namespace {

// Each thread has its own pointer, so reading the slot needs no lock; the Trace it points to may
// be shared between threads and has its own mutex.
thread_local TracePtr slot;

}  // namespace

uint64_t micros(Clock::duration d) {
  // Cast to unsigned, a negative span would become a huge number. An event that began before its
  // trace therefore gets offset 0.
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

uint64_t Trace::elapsed_us() const { return micros(Clock::now() - start_); }

void Trace::set_visible() {
  std::lock_guard lock(mu_);
  visible_ = true;
}

bool Trace::is_visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}

// Returns a copy, so the caller can walk the events without the lock while other threads go on
// appending.
std::vector<TraceEvent> Trace::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

uint64_t Trace::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// Swaps rather than overwrites, so that nested scopes work: each leave must be given what its own
// enter returned, or an outer trace is not restored.
TracePtr enter(TracePtr t) {
  TracePtr previous = std::move(slot);
  slot = std::move(t);
  return previous;
}

void leave(TracePtr previous) { slot = std::move(previous); }
bool is_active() { return slot != nullptr; }
TracePtr current_thread() { return slot; }
TracePtr current() { return slot; }

void mark_visible() {
  if (slot) slot->set_visible();
}

void push_timed(Trace& t, const char* kind, std::string what, Instant start, uint64_t dur_us,
                std::optional<uint64_t> rows) {
  std::lock_guard lock(t.mu_);
  if (t.events_.size() >= MAX_EVENTS) {
    ++t.dropped_;
    return;
  }
  // The event keeps the kind pointer, not a copy of its text, so kind must outlive the trace and
  // its reports, as a string literal does.
  t.events_.push_back(TraceEvent{kind, std::move(what), micros(start - t.start_), dur_us, rows});
}

void push_event(Trace& t, const char* kind, std::string what, Instant start, std::optional<uint64_t> rows) {
  std::lock_guard lock(t.mu_);
  if (t.events_.size() >= MAX_EVENTS) {
    ++t.dropped_;
    return;
  }
  t.events_.push_back(TraceEvent{kind, std::move(what), micros(start - t.start_), micros(Clock::now() - start), rows});
}

void record_elapsed(const char* kind, std::string what, Instant start, Clock::duration d,
                    std::optional<uint64_t> rows) {
  // The local shared_ptr keeps the trace alive during the push, whatever happens to the slot.
  if (TracePtr t = slot) push_timed(*t, kind, std::move(what), start, micros(d), rows);
}

std::string event_text(std::string_view text) {
  std::string s = sql::collapse_white_space(text);
  if (s.size() <= MAX_TEXT_BYTES) return s;
  // s[cut] is the first byte to go, and it exists because the text is longer than the limit. If a
  // three-byte character fills bytes 599 to 601, s[600] is a continuation byte, so the cut moves
  // back to 599 and the whole character goes. The ellipsis is added after the cut, so the result
  // can exceed 600 bytes by up to three.
  size_t cut = MAX_TEXT_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  s += "\u2026";
  return s;
}

void record_sql(const char* kind, std::string_view statement, Instant start, std::optional<uint64_t> rows) {
  if (TracePtr t = slot) push_event(*t, kind, event_text(statement), start, rows);
}

void record_pool_wait(const char* kind, Instant start, std::optional<uint64_t> rows) {
  if (TracePtr t = slot) push_event(*t, kind, "a pooled Postgres connection", start, rows);
}

void record_sqlite_wait(const char* kind, Instant start, std::optional<uint64_t> rows) {
  if (TracePtr t = slot) push_event(*t, kind, "the SQLite connection", start, rows);
}

void record_retry(const char* kind, const sql::DbError& cause, Instant start, std::optional<uint64_t> rows) {
  if (TracePtr t = slot) push_event(*t, kind, "transaction retried after: " + cause.display(), start, rows);
}

void record_run(const char* kind, std::string_view file, uint32_t line, Instant start,
                std::optional<uint64_t> rows) {
  if (TracePtr t = slot) push_event(*t, kind, fmt::format("{}:{}", file, line), start, rows);
}

BlobCounters& blob_counters() {
  static BlobCounters c;
  return c;
}

std::string blob_range_text(uint64_t first, uint64_t length) {
  // Both ends are inclusive: first 100 and length 50 give "bytes=100-149". The length must be at
  // least 1.
  return fmt::format("bytes={}-{}", first, first + length - 1);
}

TraceReport build_report(const Trace& t, std::string method, std::string path, uint16_t status) {
  TraceReport r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.status = status;
  r.at = format_now_rfc3339();
  const char* b = std::getenv("TROV_BUILD");
  // An unset variable or one that is not UTF-8 leaves the build empty, which also keeps a null
  // pointer out of the string.
  r.build = b && is_utf8(b) ? b : "";
  r.version = build::version;
  r.total_us = t.elapsed_us();
  r.events = t.events();
  r.dropped = t.dropped();
  // The sums and the statement count cover only the events that were kept; those refused by a full
  // trace show up in dropped alone. Kinds not matched here stay in the event list without adding
  // to a sum.
  for (const auto& e : r.events) {
    std::string_view k = e.kind;
    if (k == "run") r.run_us += e.dur_us;
    if (k == "sql") {
      r.sql_us += e.dur_us;
      ++r.statements;
    }
    if (k == "wait") r.wait_us += e.dur_us;
    // A prefix match, so that "blob get" and "blob put" add to the same sum.
    if (k.size() >= 4 && k.starts_with("blob")) r.blob_us += e.dur_us;
  }
  return r;
}

namespace {

void write_event(json::Writer& w, const TraceEvent& e) {
  w.begin_object();
  w.key("kind");
  w.string(e.kind);
  w.key("what");
  w.string(e.what);
  w.key("at_us");
  w.u64(e.at_us);
  w.key("dur_us");
  w.u64(e.dur_us);
  // The key is left out when no row count was given, which keeps that apart from a count of 0.
  if (e.rows) {
    w.key("rows");
    w.u64(*e.rows);
  }
  w.end_object();
}

}  // namespace

std::string event_json(const TraceEvent& e) {
  std::string out;
  json::Writer w(out);
  write_event(w, e);
  return out;
}

std::string report_json(const TraceReport& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("method");
  w.string(r.method);
  w.key("path");
  w.string(r.path);
  w.key("status");
  w.u64(r.status);
  w.key("at");
  w.string(r.at);
  w.key("build");
  w.string(r.build);
  w.key("version");
  w.string(r.version);
  // The first pair spells out its type so that the bare braces after it take the same one. The
  // list order is the key order in the JSON.
  for (auto [k, v] : {std::pair{"total_us", r.total_us}, {"run_us", r.run_us}, {"sql_us", r.sql_us},
                      {"wait_us", r.wait_us}, {"blob_us", r.blob_us}, {"statements", r.statements}}) {
    w.key(k);
    w.u64(v);
  }
  w.key("events");
  w.begin_array();
  for (const auto& e : r.events) write_event(w, e);
  w.end_array();
  w.key("dropped");
  w.u64(r.dropped);
  w.end_object();
  return out;
}

std::string server_timing(const TraceReport& r) {
  // Server-Timing durations are in milliseconds: 12345 us becomes "12.3".
  auto ms = [](uint64_t us) { return fmt::format("{:.1f}", double(us) / 1000.0); };
  return fmt::format(
      "total;dur={}, run;dur={};desc=\"queries and rendering\", sql;dur={};desc=\"{} statements\", "
      "wait;dur={};desc=\"waiting for the database\"",
      ms(r.total_us), ms(r.run_us), ms(r.sql_us), r.statements, ms(r.wait_us));
}

}  // namespace trov::trace
