// White space, letters and digits, and lower case: ASCII is classified
// without ICU, everything else by it; both must agree with ICU itself.

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <string>

#include "core/icu.h"
#include "core/names.h"

namespace trov {
namespace {

// Builds reference answers straight from ICU and compares the project's `trim_white_space`,
// `check_tag` and `to_lower` with them, first over ASCII and then over other text and malformed
// bytes. The negative check below matters because `icu_trim_end` passes on what `U8_PREV` yields,
// which is negative for ill-formed UTF-8 and so ends the trimming. The last test covers loading
// the library itself.
bool icu_white(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool icu_letter_or_digit(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string icu_lower(const std::string& s) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  // Lower case can be longer than its source: U+0130 takes two bytes and becomes three. The buffer
  // leaves room for that, and the returned length cuts it back.
  std::string out(s.size() * 3 + 4, '\0');
  int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                   static_cast<int32_t>(s.size()), &status);
  ucasemap_close(map);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Trailing white space removed with ICU's own macros.
std::string_view icu_trim_end(std::string_view s) {
  int32_t e = static_cast<int32_t>(s.size());
  while (e > 0) {
    int32_t p = e;
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, p, c);
    if (!icu_white(c)) break;
    // `U8_PREV` has moved `p` to the start of the character, so a multi-byte space is dropped
    // whole.
    e = p;
  }
  return s.substr(0, static_cast<size_t>(e));
}

TEST(UnicodeClasses, AsciiAgreesWithIcu) {
  std::string all;
  for (int c = 1; c < 0x80; ++c) {
    std::string one(1, static_cast<char>(c));
    all += one;
    EXPECT_EQ(trim_white_space(one).empty(), icu_white(c)) << c;
    if (!icu_white(c)) {
      // `check_tag` lowers its input, so ICU is asked about the lowered letter: for 'A' it is
      // asked about 'a'.
      UChar32 lower = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
      EXPECT_EQ(check_tag(one).has_value(), icu_letter_or_digit(lower)) << c;
    }
  }
  EXPECT_EQ(to_lower(all), icu_lower(all));
}

TEST(UnicodeClasses, OtherTextGoesToIcu) {
  EXPECT_EQ(to_lower("\u00c9COLE \u0130"), icu_lower("\u00c9COLE \u0130"));
  EXPECT_EQ(check_tag("\u00c9t\u00e9 \u0663"), "\u00e9t\u00e9-\u0663");
  EXPECT_FALSE(check_tag("a\u2603"));
  // Ends of every shape, malformed ones too, trimmed as ICU reads them.
  const std::string ends[] = {"x\u00a0",     "x\u2003\u3000", "x \xe2\x80",  "x\xc2\xa0\xa0", "x\x80 ",
                              "\xe2\x80\x83", "x\xf0\x9f\x98", "x\xed\xa0\x80 ", "x\xc0\xa0",    "\u0085"};
  // For example, "x\x80 " loses its space and then stops at the stray byte 0x80, which stays.
  for (const std::string& s : ends) EXPECT_EQ(trim_white_space(s), icu_trim_end(s)) << s;
}

TEST(UnicodeClasses, AMissingLibraryIsAClearError) {
  auto r = icu::open_libicu("libicuuc-missing.so.72");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "libicuuc-missing.so.72 could not be loaded: cannot open shared object file: No such file or directory");
  // The name carries the major version of the ICU headers compiled against, so library and headers
  // stay in step.
  EXPECT_STREQ(icu::kLibIcuName, "libicuuc.so." U_ICU_VERSION_SHORT);
}

}  // namespace
}  // namespace trov
