/*
 * Renders the /metrics page in the Prometheus text format and answers the health probes.
 * metrics_text checks the token, then gathers values from process-wide atomics, the backend's
 * statistics and the request table, and appends them family by family to one string. Each value is
 * loaded separately, so a page is not a single consistent snapshot. Label values that come from
 * data pass through escape_label, and fractional numbers go through format_seconds.
 */
#include "server/http/metrics.h"

#include <openssl/crypto.h>

#include <charconv>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "server/http/hosting.h"
#include "server/sql/metrics.h"

namespace trov::metrics {

// One object for the process, created on the first call; callers share it by reference.
Counters& counters() {
  static Counters c;
  return c;
}

// Samples are complete lines without the newline. With none, the HELP and TYPE lines are still
// written, so the family stays visible.
void write_metric_family(std::string& out, std::string_view name, std::string_view help, std::string_view type,
                         const std::vector<std::string>& samples) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  for (const auto& s : samples) {
    out += s;
    out += '\n';
  }
}

std::string format_seconds(double v) {
  // Fixed notation without a precision gives the shortest digits that read back as the same
  // double, with no exponent: 0.005 gives "0.005" and 1 gives "1". The largest double has 309
  // digits and the tiniest need under 400 characters, so 512 is enough. to_chars adds no
  // terminator, hence the length from r.ptr.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Backslash, quote and newline are the characters the format requires to be escaped in label
// values; left raw, they would end the label or the line early.
std::string escape_label(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace trov::metrics

namespace trov::hosting {

namespace {

using metrics::format_seconds;
using metrics::write_metric_family;

std::chrono::steady_clock::time_point uptime_start() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}

std::string one(std::string_view name, std::string_view value) { return fmt::format("{} {}", name, value); }

// A family with one unlabelled sample. Type comes before help here, the reverse of
// write_metric_family; both are string views, so swapping them would still compile.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::string value) {
  write_metric_family(out, name, help, type, {one(name, value)});
}

// "Bearer <token>" exactly, compared in constant time.
bool token_matches(const http::Headers& headers, const std::string& token) {
  const std::string* auth = headers.get("authorization");
  if (!auth || auth->empty() || !http::visible_ascii(*auth) || auth->size() < 7 || !auth->starts_with("Bearer "))
    return false;
  // Skips the 7 characters of "Bearer ". The sizes must match before the comparison, which reads
  // token.size() bytes from both sides.
  std::string_view given = std::string_view(*auth).substr(7);
  if (given.size() != token.size()) return false;
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::string labels(const RequestKey& k) {
  return fmt::format("method=\"{}\",route=\"{}\",status=\"{}\"", metrics::escape_label(std::get<0>(k)),
                     metrics::escape_label(std::get<1>(k)), std::get<2>(k));
}

}  // namespace

http::Response metrics_text(server::Backend& backend, const http::Headers& headers) {
  HostingSettings s = settings();
  // Without a configured token the page is open to every caller. The check comes first, so a
  // refused request costs no backend query.
  if (s.metrics_token && !token_matches(headers, *s.metrics_token))
    return http::text_response(401, "metrics need the --metrics-token bearer token\n");
  auto stats = backend.server_stats();
  auto& c = metrics::counters();
  auto& d = sql::metrics();
  std::string out;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - uptime_start());
  family(out, "trov_uptime_seconds", "gauge", "Seconds since the server started.", std::to_string(secs.count()));
  family(out, "trov_http_in_flight", "gauge", "Requests being served.", std::to_string(http_in_flight.load()));
  family(out, "trov_rate_limited_total", "counter", "Requests refused by the rate limit.",
         std::to_string(rate_limited_total.load()));
  family(out, "trov_db_retries_total", "counter", "Transactions run again after a serialization failure or deadlock.",
         std::to_string(d.retries.load()));
  family(out, "trov_db_retries_exhausted_total", "counter", "Transactions that failed after their last retry.",
         std::to_string(d.retries_exhausted.load()));
  family(out, "trov_db_stopped_total", "counter",
         "Transactions stopped early: their client hung up, or they ran past TROV_TX_MAX_SECS.",
         std::to_string(d.stopped.load()));
  family(out, "trov_db_pool_waits_total", "counter", "Times a request waited for a free database connection.",
         std::to_string(d.pool_waits.load()));
  family(out, "trov_db_pool_wait_seconds_total", "counter", "Time spent waiting for a free database connection.",
         format_seconds(static_cast<double>(d.pool_wait_us.load()) / 1e6));
  family(out, "trov_db_pool_in_use", "gauge", "Database connections handed out now.",
         std::to_string(d.pool_in_use.load()));
  // Each row yields two counters: trov_blob_gets becomes trov_blob_gets_total and
  // trov_blob_gets_seconds_total. The members are references because atomics cannot be copied.
  // Times are kept in microseconds, so 1500000 prints as 1.5.
  struct Timed {
    const char* name;
    const char* help;
    const std::atomic<uint64_t>& count;
    const std::atomic<uint64_t>& us;
  };
  const Timed timed[] = {{"trov_db_statements", "Round trips to Postgres", d.statements, d.statements_us},
                         {"trov_blob_gets", "Blob store reads", c.blob_gets, c.blob_gets_us},
                         {"trov_blob_puts", "Blob store writes", c.blob_puts, c.blob_puts_us}};
  for (const auto& t : timed) {
    family(out, fmt::format("{}_total", t.name), "counter", fmt::format("{}.", t.help), std::to_string(t.count.load()));
    family(out, fmt::format("{}_seconds_total", t.name), "counter", fmt::format("{}: time spent waiting on them.", t.help),
           format_seconds(static_cast<double>(t.us.load()) / 1e6));
  }
  // When the backend gives no statistics, these families are left out and the rest of the page is
  // still served.
  if (stats) {
    for (const auto& p : stats->packs) family(out, p.name, "counter", p.help, std::to_string(p.value));
    family(out, "trov_projects", "gauge", "Projects.", std::to_string(stats->projects));
    family(out, "trov_users", "gauge", "Enabled users.", std::to_string(stats->users));
    family(out, "trov_lands_total", "counter", "Mainline revisions landed.", std::to_string(stats->lands));
    family(out, "trov_objects", "gauge", "Stored objects (blobs and trees).", std::to_string(stats->objects));
    std::vector<std::string> states;
    for (const auto& [state, n] : stats->changesets)
      states.push_back(fmt::format("trov_changesets{{state=\"{}\"}} {}", metrics::escape_label(state), n));
    write_metric_family(out, "trov_changesets", "Changesets by state.", "gauge", states);
  }
  // The format wants all lines of a family together, while the table is walked key by key, so the
  // two families are collected side by side and written afterwards. The callback runs under the
  // table's lock and must not record a request.
  std::vector<std::string> requests, histogram;
  for_each_request([&](const RequestKey& k, const RequestStats& e) {
    std::string l = labels(k);
    // Doubled braces print as one, so the triple ones wrap the labels:
    // trov_http_requests_total{method="GET",route="/x",status="200"} 3.
    requests.push_back(fmt::format("trov_http_requests_total{{{}}} {}", l, e.count));
    for (size_t i = 0; i < kBuckets.size(); ++i)
      histogram.push_back(fmt::format("trov_http_request_duration_seconds_bucket{{{},le=\"{}\"}} {}", l,
                                      format_seconds(kBuckets[i]), e.buckets[i]));
    // The +Inf bucket must equal the count; it takes in requests slower than the last bound of 10
    // s, which no stored bucket holds.
    histogram.push_back(fmt::format("trov_http_request_duration_seconds_bucket{{{},le=\"+Inf\"}} {}", l, e.count));
    histogram.push_back(fmt::format("trov_http_request_duration_seconds_sum{{{}}} {}", l, format_seconds(e.sum)));
    histogram.push_back(fmt::format("trov_http_request_duration_seconds_count{{{}}} {}", l, e.count));
  });
  write_metric_family(out, "trov_http_requests_total", "HTTP requests by route and status.", "counter", requests);
  write_metric_family(out, "trov_http_request_duration_seconds", "HTTP request latency.", "histogram", histogram);
  return http::text_response(200, std::move(out), "text/plain; version=0.0.4");
}

// Fixes the names, help texts and order of the pack counters, with every value at 0. metrics_text
// prints whatever list the statistics carry, in that list's order.
std::vector<server::PackCounter> pack_counters() {
  return {
      {"trov_packs_written_total", "Packs written.", 0},
      {"trov_pack_objects_written_total", "Objects and changeset records written in packs.", 0},
      {"trov_pack_bytes_written_total", "Bytes of packs written.", 0},
      {"trov_pack_list_reads_total", "Pack list reads.", 0},
      {"trov_pack_list_entries_total", "Pack list entries read.", 0},
      {"trov_pack_cache_reads_total", "Objects read from packs on node disk.", 0},
      {"trov_pack_range_reads_total", "Objects read by range from the blob store.", 0},
      {"trov_pack_db_reads_total", "Objects read from packs in the database.", 0},
      {"trov_pack_downloads_total", "Whole packs downloaded to node disk.", 0},
      {"trov_pack_rows_folded_total", "Object and record rows moved into packs.", 0},
      {"trov_pack_repacks_total", "Repacks (small packs merged into one).", 0},
      {"trov_pack_deleted_total", "Retired packs and folded blobs deleted.", 0},
  };
}

// Touches no backend, so it answers 200 even while the database is down; readyz is the probe that
// depends on it.
http::Response healthz() { return http::text_response(200, "ok\n"); }

// Pings on each call and keeps no result, so the answer turns back to 200 as soon as a ping
// succeeds. The 503 body carries the backend's error message.
http::Response readyz(server::Backend& backend) {
  auto r = backend.ping();
  if (r) return http::text_response(200, "ready\n");
  return http::text_response(503, fmt::format("database unavailable: {}\n", r.error().message));
}

}  // namespace trov::hosting
