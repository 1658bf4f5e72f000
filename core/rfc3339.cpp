/*
 * Reads and writes timestamps by hand-checked fields and std::chrono calendar types. The parser
 * moves one cursor through the text, first checking the shape and then the ranges, and applies the
 * offset last.
 */
#include "core/rfc3339.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

namespace trov {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `n` digits at `pos`, advancing it.
std::optional<int> fixed_digits(std::string_view s, size_t& pos, size_t n) {
  // On failure pos stays where it was; it moves only after all n digits are read.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

}  // namespace

std::string rfc3339_utc(std::chrono::sys_seconds t) {
  // floor rounds towards the past, so the time of day is never negative. One second before 1970
  // falls on 1969-12-31 at 23:59:59.
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::optional<std::chrono::sys_days> calendar_day(int y, int m, int d) {
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  // std::chrono accepts year 0 and negative years, so they are refused separately.
  if (y < 1 || !ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view s) {
  size_t p = 0;
  auto y = fixed_digits(s, p, 4);
  // The p++ inside the condition also steps over the separator, so the next field starts right
  // behind it.
  if (!y || p >= s.size() || s[p++] != '-') return std::nullopt;
  auto mo = fixed_digits(s, p, 2);
  if (!mo || p >= s.size() || s[p++] != '-') return std::nullopt;
  auto d = fixed_digits(s, p, 2);
  if (!d || p >= s.size()) return std::nullopt;
  char sep = s[p++];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  auto h = fixed_digits(s, p, 2);
  if (!h || p >= s.size() || s[p++] != ':') return std::nullopt;
  auto mi = fixed_digits(s, p, 2);
  if (!mi || p >= s.size() || s[p++] != ':') return std::nullopt;
  auto sec = fixed_digits(s, p, 2);
  if (!sec) return std::nullopt;
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t start = p;
    while (p < s.size() && is_digit(s[p])) ++p;
    // A point needs at least one digit after it.
    if (p == start) return std::nullopt;
  }
  if (p >= s.size()) return std::nullopt;
  int offset = 0;
  char z = s[p++];
  if (z == 'Z' || z == 'z') {
    // UTC
  } else if (z == '+' || z == '-') {
    auto oh = fixed_digits(s, p, 2);
    if (!oh || p >= s.size() || s[p++] != ':') return std::nullopt;
    auto om = fixed_digits(s, p, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // Seconds east of UTC: -05:30 gives (5 * 60 + 30) * 60 * -1 = -19800. The offset is subtracted
    // at the end, so 12:00:00+02:00 becomes 10:00:00 UTC.
    offset = (*oh * 60 + *om) * 60 * (z == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  // Second 60 is let through in any minute and lowered to 59 in the sum below.
  if (*h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  auto date = calendar_day(*y, *mo, *d);
  if (!date) return std::nullopt;
  return std::chrono::sys_seconds{*date} + std::chrono::hours{*h} + std::chrono::minutes{*mi} +
         std::chrono::seconds{std::min(*sec, 59)} - std::chrono::seconds{offset};
}

}  // namespace trov
