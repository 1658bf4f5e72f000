/*
 * Copies one request's trace into a plain struct with its time summed per kind of event, then
 * writes that struct to JSON by hand, so a new field reaches the JSON only when to_json sets it
 * too.
 */
#include "server/land/trace_summary.h"

#include <cstdlib>

#include "core/build_info.h"
#include "core/hash.h"
#include "core/utf8.h"

namespace trov::trace {

TraceSummary request_summary(const Trace& trace, std::string_view method, std::string_view path, int64_t status,
                             uint64_t total_us) {
  TraceSummary s;
  s.method = method;
  s.path = path;
  s.status = status;
  s.at = format_now_rfc3339();
  const char* b = std::getenv("TROV_BUILD");
  // A value that is not valid UTF-8 would change in the lossy conversion, so it is left out and
  // build stays empty.
  if (b && lossy_utf8(b) == b) s.build = b;
  s.version = build::version;
  s.total_us = total_us;
  s.events = trace.events();
  s.dropped = trace.dropped();
  for (const auto& e : s.events) {
    std::string_view kind = e.kind;
    // Blob kinds match by prefix; a kind that matches no branch adds to no sum but stays in
    // events.
    if (kind == "run") s.run_us += e.dur_us;
    else if (kind == "sql") {
      s.sql_us += e.dur_us;
      ++s.statements;
    } else if (kind == "wait") s.wait_us += e.dur_us;
    else if (kind.starts_with("blob")) s.blob_us += e.dur_us;
  }
  return s;
}

json::Value to_json(const TraceSummary& s) {
  json::Value v = json::Value::object();
  v.set("method", s.method);
  v.set("path", s.path);
  v.set("status", s.status);
  v.set("at", s.at);
  v.set("build", s.build);
  v.set("version", s.version);
  v.set("total_us", s.total_us);
  v.set("run_us", s.run_us);
  v.set("sql_us", s.sql_us);
  v.set("wait_us", s.wait_us);
  v.set("blob_us", s.blob_us);
  v.set("statements", s.statements);
  json::Value events = json::Value::array();
  for (const auto& e : s.events) {
    json::Value ev = json::Value::object();
    ev.set("kind", std::string(e.kind));
    ev.set("what", e.what);
    ev.set("at_us", e.at_us);
    ev.set("dur_us", e.dur_us);
    // The key is absent, not 0, for an event without a row count.
    if (e.rows) ev.set("rows", *e.rows);
    events.push(std::move(ev));
  }
  v.set("events", std::move(events));
  v.set("dropped", s.dropped);
  return v;
}

}  // namespace trov::trace
