// Reading RFC 3339 times and writing them back in UTC.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/rfc3339.h"

namespace trov {
namespace {

// Parses and prints in one step; an empty result means the text was refused.
std::optional<std::string> in_utc(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  return rfc3339_utc(*t);
}

TEST(Rfc3339, OffsetsBecomeUtcAndFractionsAreDropped) {
  struct Case {
    const char* text;
    std::optional<std::string> utc;
  };
  // An offset is subtracted: 10:00 at +02:00 is 08:00 UTC, and at -01:30 it is 11:30. The fraction
  // .999 is cut, not rounded up, and second 60 becomes 59. Lower case letters or a space between
  // date and time are accepted. A time without an offset is refused, as is February 29 in 2025,
  // which is not a leap year.
  const Case cases[] = {
      {"2025-01-02T10:00:00+02:00", "2025-01-02T08:00:00Z"},
      {"2025-01-02T10:00:00.999-01:30", "2025-01-02T11:30:00Z"},
      {"2025-01-01t00:00:00z", "2025-01-01T00:00:00Z"},
      {"2024-12-31 23:59:60Z", "2024-12-31T23:59:59Z"},
      {"0999-03-01T00:00:00Z", "0999-03-01T00:00:00Z"},  // four digits, as stored times compare as text
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-01-02T10:00:00", std::nullopt},
      {"2025-01-02", std::nullopt},
      {"2025-01-02T10:00:00.Z", std::nullopt},
      {"2025-01-02T10:00:00+24:00", std::nullopt},
      {"yesterday", std::nullopt},
      {" 2025-01-02T10:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(in_utc(c.text), c.utc) << c.text;
}

}  // namespace
}  // namespace trov
