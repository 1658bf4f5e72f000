/*
 * Renders text for messages so that control and invisible characters show as escapes. quoted
 * decodes UTF-8 and passes code points to escape_into, which quoted_char calls directly; the two
 * differ in the delimiter they have escaped.
 */
#include "core/quote.h"

#include <cstdio>

#include "core/icu.h"

namespace trov {

namespace {
void escape_into(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case 0: out += "\\0"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  bool printable;
  // ASCII is settled without ICU; other characters go by their Unicode general category.
  if (c < 0x80) {
    printable = c >= 0x20 && c != 0x7f;
  } else {
    int8_t t = icu::lib().u_charType(static_cast<UChar32>(c));
    printable = !(t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_UNASSIGNED || t == U_SURROGATE ||
                  t == U_PRIVATE_USE_CHAR || t == U_LINE_SEPARATOR || t == U_PARAGRAPH_SEPARATOR);
  }
  if (printable) {
    // Four bytes hold the longest UTF-8 sequence.
    char buf[4];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), err);
    (void)err;
    out.append(buf, static_cast<size_t>(len));
  } else {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
  }
}
}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  while (i < n) {
    UChar32 c;
    int32_t start = i;
    // U8_NEXT moves i forward even on ill-formed input, where it gives a negative c, so the loop
    // ends.
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      // Not UTF-8: each undecodable byte shows as U+FFFD.
      (void)start;
      out += "\xEF\xBF\xBD";
      continue;
    }
    escape_into(out, static_cast<char32_t>(c), '"');
  }
  out += '"';
  return out;
}

std::string quoted_char(char32_t c) {
  std::string out = "'";
  escape_into(out, c, '\'');
  out += '\'';
  return out;
}

}  // namespace trov
