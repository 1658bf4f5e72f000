/*
 * Turns time bounds written by people into exact UTC text and builds the request paths for the log
 * and for blame. A time bound is offered to three readers in turn, and log_request does this for
 * `since` and `until`, so a bad bound ends in an error instead of a path. Nothing is sent from
 * here and the current time comes in as an argument.
 */
#include "lib/work/history.h"

#include <fmt/format.h>

#include "core/expected.h"
#include "core/names.h"
#include "core/rfc3339.h"

#include <cctype>
#include <limits>

namespace trov::history {

namespace {

using std::chrono::sys_days;
using std::chrono::sys_seconds;

// The years the time text can show (four digits).
constexpr sys_seconds kEarliest = sys_days{std::chrono::year{1} / 1 / 1};
// 86399 seconds is 23:59:59, so the last day of 9999 counts in full.
constexpr sys_seconds kLatest = sys_days{std::chrono::year{9999} / 12 / 31} + std::chrono::seconds{86399};

client::Error not_a_time(std::string_view text) {
  return client::UserError::make(
      fmt::format("{} is not a time", text),
      "use a date (2026-12-07), an RFC 3339 time (2026-12-07T13:00:00Z), or how long ago (90m, 6h, 3d, 2w)");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One to `max` digits at `pos`, advancing it.
std::optional<int> some_digits(std::string_view s, size_t& pos, size_t max) {
  // Digits beyond `max` stay unread for the caller to trip over: in "20261-01-01" the year reads
  // 2026 and the next character is '1', not '-'.
  size_t start = pos;
  int v = 0;
  while (pos < s.size() && pos - start < max && is_digit(s[pos])) v = v * 10 + (s[pos++] - '0');
  if (pos == start) return std::nullopt;
  return v;
}

// A date as "%Y-%m-%d" reads it: digits, '-', digits, '-', digits.
std::optional<sys_seconds> parse_date(std::string_view s) {
  size_t p = 0;
  auto y = some_digits(s, p, 4);
  // The length test must come before `s[p++]`, which both checks the dash and steps over it;
  // "2026" alone stops here.
  if (!y || p >= s.size() || s[p++] != '-') return std::nullopt;
  auto m = some_digits(s, p, 2);
  if (!m || p >= s.size() || s[p++] != '-') return std::nullopt;
  auto d = some_digits(s, p, 2);
  // The whole text has to be used up, so "2026-12-07x" is no date.
  if (!d || p != s.size()) return std::nullopt;
  auto date = calendar_day(*y, *m, *d);
  if (!date) return std::nullopt;
  return sys_seconds{*date};
}

std::optional<int64_t> unit_seconds(std::string_view unit) {
  static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"m", 60},       {"min", 60},    {"mins", 60},  {"minutes", 60}, {"h", 3600},
      {"hour", 3600},  {"hours", 3600}, {"d", 86400}, {"day", 86400},  {"days", 86400},
      {"w", 604800},   {"week", 604800}, {"weeks", 604800},
  };
  for (auto& [word, secs] : kUnits)
    if (word == unit) return secs;
  return std::nullopt;
}

// "3d", "3 days", "3days ago": the time that long before `now`.
std::optional<sys_seconds> parse_ago(std::string_view s, sys_seconds now) {
  if (s.ends_with(" ago")) s.remove_suffix(4);
  size_t p = 0;
  int64_t amount = 0;
  while (p < s.size() && is_digit(s[p])) {
    int digit = s[p] - '0';
    // Tested before the multiplication, since signed overflow is undefined behaviour.
    if (amount > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    amount = amount * 10 + digit;
    ++p;
  }
  if (p == 0) return std::nullopt;
  while (p < s.size() && s[p] == ' ') ++p;
  // The unit must match a listed word exactly, in lower case; "90" without a unit gives nothing.
  auto unit = unit_seconds(s.substr(p));
  if (!unit) return std::nullopt;
  // The span must fit in milliseconds as a signed 64-bit number.
  constexpr int64_t kMaxSpan = std::numeric_limits<int64_t>::max() / 1000;
  // Dividing the limit keeps the product below from overflowing.
  if (amount > kMaxSpan / *unit) return std::nullopt;
  int64_t span = amount * *unit;
  int64_t base = now.time_since_epoch().count();
  // Compares the distance back to year 1 with the span, so the subtraction cannot land before
  // kEarliest.
  if (base - kEarliest.time_since_epoch().count() < span) return std::nullopt;
  return sys_seconds{std::chrono::seconds{base - span}};
}

}  // namespace

client::Result<std::string> parse_time(std::string_view text, std::chrono::sys_seconds now) {
  std::string_view s = trim_white_space(text);
  // The order settles nothing ambiguous: parse_ago would read 2026 from "2026-12-07" and then find
  // no unit in "-12-07".
  std::optional<sys_seconds> t = parse_rfc3339(s);
  if (!t) t = parse_date(s);
  if (!t) t = parse_ago(s, now);
  // The range matters for the first two readers as well: 9999-12-31T23:00:00-02:00 falls in year
  // 10000 in UTC. The error quotes the text as typed, before trimming.
  if (!t || *t < kEarliest || *t > kLatest) return std::unexpected(not_a_time(text));
  return rfc3339_utc(*t);
}

client::Result<std::string> log_request(std::string_view project, const std::optional<std::string>& path,
                                        uint64_t limit, const LogFilters& filters, std::chrono::sys_seconds now) {
  using client::encode_component;
  std::string out = fmt::format("/projects/{}/log?limit={}", encode_component(project), limit);
  if (path) out += "&path=" + encode_component(*path);
  if (filters.q) out += "&q=" + encode_component(*filters.q);
  if (filters.who) out += "&who=" + encode_component(*filters.who);
  if (filters.since) out += "&since=" + encode_component(TROV_TRY(parse_time(*filters.since, now)));
  if (filters.until) out += "&until=" + encode_component(TROV_TRY(parse_time(*filters.until, now)));
  bool filtered = filters.q || filters.who || filters.since || filters.until;
  // A plain first page carries no page parameter. With a filter it is always sent, and 0 becomes
  // 1: `who` with page 0 gives "&page=1", while no filter with page 3 gives "&page=3".
  if (filtered || filters.page >= 2) out += fmt::format("&page={}", filters.page == 0 ? 1 : filters.page);
  return out;
}

std::string blame_request(std::string_view project, std::string_view path, std::optional<uint64_t> seq) {
  std::string out =
      fmt::format("/projects/{}/blame?path={}", client::encode_component(project), client::encode_component(path));
  if (seq) out += fmt::format("&seq={}", *seq);
  return out;
}

}  // namespace trov::history
