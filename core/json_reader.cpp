/*
 * Reads JSON from a byte buffer through a cursor, pos_, either into Values or piece by piece for
 * callers who know what to expect. The typed reads skip whitespace, look at the next byte and hand
 * over to the token parsers. Containers are read by entering, looping over next_key or
 * next_element, and finishing with end_container, which gives back the nesting level and checks
 * the closing bracket. Strings with escapes are built in scratch_, so a returned view lasts only
 * until the next string is parsed. Failures carry a line and column worked out from pos_ at that
 * moment.
 */
#include "core/json_reader.h"
#include "core/utf8.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "core/expected.h"
#include "core/json_scan.h"
#include "core/quote.h"

namespace trov::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view s) { return is_utf8(s); }

// Where each key of an object being read stands, once the object has grown
// past what a scan handles quickly.
using KeyIndex = std::unordered_map<std::string, size_t>;
constexpr size_t SCAN_KEYS = 16;

// Adds a member read from the document; a key read again replaces the
// earlier value in place (the key keeps its first position).
void put_member(Object& members, KeyIndex& seen, std::string key, Value value) {
  // For {"a":1,"b":2,"a":3} the third member finds a at position 0 and overwrites its value,
  // giving a 3, b 2.
  if (members.size() < SCAN_KEYS) {
    for (Member& m : members)
      if (m.key == key) {
        m.value = std::move(value);
        return;
      }
  } else {
    // The index is filled once, when the object has reached SCAN_KEYS members, and try_emplace
    // keeps it in step from then on. Stored positions stay right because members are only appended
    // or overwritten, and members.size() is where the push below puts a new one.
    if (seen.empty())
      for (size_t i = 0; i < members.size(); ++i) seen.emplace(members[i].key, i);
    auto [at, added] = seen.try_emplace(key, members.size());
    if (!added) {
      members[at->second].value = std::move(value);
      return;
    }
  }
  members.push_back(Member{std::move(key), std::move(value)});
}

void push_utf8(std::string& out, uint32_t cp) {
  // The leading byte says how many bytes follow, and each of those carries six bits. U+00E9 takes
  // the two-byte form: 0xC0 | 3 and 0x80 | 0x29, so C3 A9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace

std::string Number::unexpected() const {
  switch (kind) {
    case Value::Kind::Int: return "integer `" + std::to_string(i) + "`";
    case Value::Kind::UInt: return "integer `" + std::to_string(u) + "`";
    default: return "floating point `" + format_float(f) + "`";
  }
}

// ---------------------------------------------------------------- places

size_t Reader::line_of(size_t offset) const {
  size_t line = 1;
  for (size_t i = 0; i < offset && i < in_.size(); ++i)
    if (in_[i] == '\n') ++line;
  return line;
}

size_t Reader::column_of(size_t offset) const {
  // The distance from the line start to the offset is also the 1-based column of the byte just
  // before it: after reading ab from the start of a line, offset 2 gives column 2.
  size_t i = std::min(offset, in_.size());
  size_t start = i;
  while (start > 0 && in_[start - 1] != '\n') --start;
  return i - start;
}

// Places the error at the last byte consumed, for failures found after reading a byte.
Error Reader::error(std::string message) const {
  return Error(std::move(message), line_of(pos_), column_of(pos_));
}

// Places the error at the byte peeked at but not consumed, as if it had been read: pos_ 0 gives
// column 1. At the end of the input the place stays at the end.
Error Reader::peek_error(std::string message) const {
  size_t at = std::min(in_.size(), pos_ + 1);
  return Error(std::move(message), line_of(at), column_of(at));
}

Error Reader::place(Error e) const {
  // A place already given is kept, so the innermost reader's position survives while the error
  // passes outwards.
  if (!e.has_position()) e.set_position(line_of(pos_), column_of(pos_));
  return e;
}

std::optional<char> Reader::peek_ws() {
  while (pos_ < in_.size()) {
    char c = in_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

Result<void> Reader::finish() {
  if (peek_ws()) return fail(peek_error("trailing characters"));
  return {};
}

Result<void> Reader::enter() {
  // Call this before consuming the bracket, so that peek_error points at it. After a success leave
  // must give the level back, as end_container and read_variant do.
  if (--remaining_ == 0) return fail(peek_error("recursion limit exceeded"));
  return {};
}

// ---------------------------------------------------------------- tokens

Result<void> Reader::parse_ident(std::string_view rest) {
  // The caller has consumed the first letter, so rest is what must follow, such as ull. What comes
  // after the word is left to the next read: nullx fails there.
  for (char expected : rest) {
    if (at_end()) return fail(error("EOF while parsing a value"));
    char c = in_[pos_++];
    if (c != expected) return fail(error("expected ident"));
  }
  return {};
}

Result<uint16_t> Reader::hex_escape() {
  // Fewer than four bytes left counts as the end of the input, whatever those bytes are; moving
  // pos_ to the end puts the error there.
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    return fail(error("EOF while parsing a string"));
  }
  uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_val(in_[pos_++]);
    if (v < 0) return fail(error("invalid escape"));
    n = static_cast<uint16_t>((n << 4) | v);
  }
  return n;
}

// After the backslash; appends the unescaped text to scratch_.
Result<void> Reader::parse_escape() {
  if (at_end()) return fail(error("EOF while parsing a string"));
  char c = in_[pos_++];
  switch (c) {
    case '"': scratch_ += '"'; return {};
    case '\\': scratch_ += '\\'; return {};
    case '/': scratch_ += '/'; return {};
    case 'b': scratch_ += '\b'; return {};
    case 'f': scratch_ += '\f'; return {};
    case 'n': scratch_ += '\n'; return {};
    case 'r': scratch_ += '\r'; return {};
    case 't': scratch_ += '\t'; return {};
    case 'u': break;
    default: return fail(error("invalid escape"));
  }
  uint16_t n1 = TROV_TRY(hex_escape());
  // A trailing half is accepted only right after a leading one, below.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    push_utf8(scratch_, n1);
    return {};
  }
  // A leading surrogate: its trailing half must follow as another \u escape.
  if (at_end()) return fail(error("EOF while parsing a string"));
  if (in_[pos_++] != '\\') return fail(error("unexpected end of hex escape"));
  if (at_end()) return fail(error("EOF while parsing a string"));
  if (in_[pos_++] != 'u') return fail(error("unexpected end of hex escape"));
  uint16_t n2 = TROV_TRY(hex_escape());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
  uint32_t cp = ((static_cast<uint32_t>(n1 - 0xD800) << 10) | static_cast<uint32_t>(n2 - 0xDC00)) + 0x10000;
  push_utf8(scratch_, cp);
  return {};
}

// After the opening quote.
Result<std::string_view> Reader::parse_str() {
  // The result is a slice of the input when there was no escape, else a view of scratch_, which
  // the next parse_str clears. Callers who read on must copy it first.
  scratch_.clear();
  bool copied = false;
  // Whether a byte of 0x80 or above was read as it stands; escapes only ever
  // give whole UTF-8 sequences, so a string without one needs no check.
  unsigned char high = 0;
  size_t start = pos_;
  const size_t n = in_.size();
  for (;;) {
    pos_ += scan::plain_run(in_.data() + pos_, n - pos_, high);
    if (pos_ == n) return fail(error("EOF while parsing a string"));
    char c = in_[pos_];
    if (c == '"') {
      std::string_view piece = in_.substr(start, pos_ - start);
      ++pos_;
      std::string_view s = piece;
      if (copied) {
        scratch_.append(piece);
        s = scratch_;
      }
      if (flavour_ == Input::Bytes && (high & 0x80) && !valid_utf8(s))
        return fail(error("invalid unicode code point"));
      return s;
    }
    if (c == '\\') {
      // The plain text before the backslash is saved first, so that pieces and unescaped
      // characters land in scratch_ in order. For a\nb it gets a, then the newline, then b at the
      // closing quote.
      scratch_.append(in_.substr(start, pos_ - start));
      copied = true;
      ++pos_;
      TROV_TRY(parse_escape());
      start = pos_;
    } else {
      ++pos_;
      return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
  }
}

// Checks the string's shape without building its text. Of an escape it asks only for a known
// letter or, after u, four hex digits. scratch_ is left alone, so a view from parse_str stays
// good.
Result<void> Reader::ignore_str() {
  const size_t n = in_.size();
  for (;;) {
    unsigned char high = 0;
    pos_ += scan::plain_run(in_.data() + pos_, n - pos_, high);
    if (pos_ == n) return fail(error("EOF while parsing a string"));
    char c = in_[pos_++];
    if (c == '"') return {};
    if (c != '\\') return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (at_end()) return fail(error("EOF while parsing a string"));
    switch (in_[pos_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': TROV_TRY(hex_escape()); break;
      default: return fail(error("invalid escape"));
    }
  }
}

// After the '-' of a negative number.
Result<Number> Reader::parse_integer(bool positive) {
  // from_chars below needs the sign, which the caller has already consumed, so start steps back
  // over it.
  const size_t start = positive ? pos_ : pos_ - 1;
  const size_t n = in_.size();
  if (at_end()) return fail(error("EOF while parsing a value"));
  char c = in_[pos_++];
  uint64_t sig = 0;
  bool is_float = false;
  size_t int_digits = 0;  // significant digits before the point
  if (c == '0') {
    if (pos_ < n && is_digit(in_[pos_])) return fail(peek_error("invalid number"));
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<uint64_t>(c - '0');
    int_digits = 1;
    while (pos_ < n && is_digit(in_[pos_])) {
      auto d = static_cast<uint64_t>(in_[pos_] - '0');
      // Tests whether sig * 10 + d would pass the 64-bit limit, without overflowing.
      // 18446744073709551615 still fits; one more makes the number a float, after which digits are
      // only counted and sig is no longer used.
      if (!is_float && sig > (std::numeric_limits<uint64_t>::max() - d) / 10) is_float = true;
      if (!is_float) sig = sig * 10 + d;
      ++int_digits;
      ++pos_;
    }
  } else {
    return fail(error("invalid number"));
  }
  // Zeros right after the point, 2 for 0.001. They give the size of a value with no integer digits
  // if it turns out to be out of range.
  size_t lead_frac_zeros = 0;
  bool frac_nonzero = false;
  if (pos_ < n && in_[pos_] == '.') {
    ++pos_;
    size_t d0 = pos_;
    while (pos_ < n && is_digit(in_[pos_])) {
      if (in_[pos_] != '0') frac_nonzero = true;
      if (!frac_nonzero) ++lead_frac_zeros;
      ++pos_;
    }
    if (pos_ == d0) return fail(peek_error(pos_ < n ? "invalid number" : "EOF while parsing a value"));
    is_float = true;
  }
  int64_t exp = 0;
  if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    bool neg = false;
    if (pos_ < n && (in_[pos_] == '+' || in_[pos_] == '-')) neg = in_[pos_++] == '-';
    if (at_end()) return fail(error("EOF while parsing a value"));
    if (!is_digit(in_[pos_++])) return fail(error("invalid number"));
    exp = in_[pos_ - 1] - '0';
    while (pos_ < n && is_digit(in_[pos_])) {
      // Further digits are dropped once exp reaches 1000000000, which keeps it from overflowing
      // and still leaves it far outside what a double can hold.
      if (exp < 1000000000) exp = exp * 10 + (in_[pos_] - '0');
      ++pos_;
    }
    if (neg) exp = -exp;
    is_float = true;
  }
  Number num;
  if (!is_float) {
    if (positive) {
      num.kind = Value::Kind::UInt;
      num.u = sig;
    } else {
      // Negates in two's complement. 5 gives -5 and 2^63 gives the lowest i64; 0 stays 0 and
      // anything above 2^63 comes out positive, so those two become floats, which also keeps the
      // sign of -0.
      auto neg = static_cast<int64_t>(~sig + 1);
      if (neg >= 0) {  // -0, or below the i64 range
        num.kind = Value::Kind::Float;
        num.f = -static_cast<double>(sig);
      } else {
        num.kind = Value::Kind::Int;
        num.i = neg;
      }
    }
    return num;
  }
  double v = 0;
  auto r = std::from_chars(in_.data() + start, in_.data() + pos_, v, std::chars_format::general);
  // from_chars gives the same code for too large and too small and leaves v unchanged, so the
  // digits decide: 1e400 has magnitude 1 + 400 = 401 and fails, 1e-400 has 1 - 400 = -399 and
  // becomes 0.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow when the value is at least 1 in magnitude, else underflow to 0.
    int64_t magnitude = int_digits > 0 ? static_cast<int64_t>(int_digits) + exp
                                       : exp - static_cast<int64_t>(lead_frac_zeros);
    bool any_nonzero = int_digits > 0 || frac_nonzero;
    if (any_nonzero && magnitude > 0) return fail(error("number out of range"));
    v = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc() || !std::isfinite(v)) {
    return fail(error("number out of range"));
  }
  num.kind = Value::Kind::Float;
  num.f = v;
  return num;
}

// Follows the grammar of parse_integer but builds no value, so there is no range check: 1e400
// passes when skipped. A minus sign has already been consumed by the caller.
Result<void> Reader::ignore_number() {
  const size_t n = in_.size();
  char c = at_end() ? '\0' : in_[pos_++];
  if (c == '0') {
    if (pos_ < n && is_digit(in_[pos_])) return fail(peek_error("invalid number"));
  } else if (c >= '1' && c <= '9') {
    while (pos_ < n && is_digit(in_[pos_])) ++pos_;
  } else {
    return fail(error("invalid number"));
  }
  if (pos_ < n && in_[pos_] == '.') {
    ++pos_;
    size_t d0 = pos_;
    while (pos_ < n && is_digit(in_[pos_])) ++pos_;
    if (pos_ == d0) return fail(peek_error("invalid number"));
  }
  if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    char d = at_end() ? '\0' : in_[pos_++];
    if (!is_digit(d)) return fail(error("invalid number"));
    while (pos_ < n && is_digit(in_[pos_])) ++pos_;
  }
  return {};
}

// ---------------------------------------------------------------- values

Error Reader::invalid_type(std::string_view expected) {
  // The offending scalar is read in full, so that the message can show it and the place is just
  // after it; if it is malformed itself, that error is returned instead. Brackets are not
  // consumed.
  std::string found;
  char c = at_end() ? '\0' : in_[pos_];
  switch (c) {
    case 'n': {
      eat();
      if (auto r = parse_ident("ull"); !r) return r.error();
      found = "null";
      break;
    }
    case 't': {
      eat();
      if (auto r = parse_ident("rue"); !r) return r.error();
      found = "boolean `true`";
      break;
    }
    case 'f': {
      eat();
      if (auto r = parse_ident("alse"); !r) return r.error();
      found = "boolean `false`";
      break;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      bool positive = c != '-';
      if (!positive) eat();
      auto num = parse_integer(positive);
      if (!num) return num.error();
      found = num->unexpected();
      break;
    }
    case '"': {
      eat();
      auto s = parse_str();
      if (!s) return s.error();
      found = "string " + quoted(*s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return peek_error("expected value");
  }
  return error("invalid type: " + found + ", expected " + std::string(expected));
}

Result<std::string_view> Reader::read_str(std::string_view expected) {
  auto p = peek_ws();
  if (!p) return fail(peek_error("EOF while parsing a value"));
  if (*p != '"') return fail(invalid_type(expected));
  eat();
  return parse_str();
}

Result<bool> Reader::read_bool() {
  auto p = peek_ws();
  if (!p) return fail(peek_error("EOF while parsing a value"));
  if (*p == 't') {
    eat();
    TROV_TRY(parse_ident("rue"));
    return true;
  }
  if (*p == 'f') {
    eat();
    TROV_TRY(parse_ident("alse"));
    return false;
  }
  return fail(invalid_type("a boolean"));
}

Result<Number> Reader::read_number(std::string_view expected) {
  auto p = peek_ws();
  if (!p) return fail(peek_error("EOF while parsing a value"));
  if (*p == '-') {
    eat();
    return parse_integer(false);
  }
  if (is_digit(*p)) return parse_integer(true);
  return fail(invalid_type(expected));
}

// Reads an integer between min and max; name is what errors say was expected. A non-negative
// number is compared with max alone, so min must not be above zero nor max below it. 1.0 and -0
// arrive as floats and are refused as the wrong type.
Result<int64_t> Reader::read_signed(int64_t min, int64_t max, std::string_view name) {
  Number n = TROV_TRY(read_number(name));
  switch (n.kind) {
    case Value::Kind::UInt:
      if (n.u > static_cast<uint64_t>(max))
        return fail(error("invalid value: " + n.unexpected() + ", expected " + std::string(name)));
      return static_cast<int64_t>(n.u);
    case Value::Kind::Int:
      if (n.i < min || n.i > max)
        return fail(error("invalid value: " + n.unexpected() + ", expected " + std::string(name)));
      return n.i;
    default:
      return fail(error("invalid type: " + n.unexpected() + ", expected " + std::string(name)));
  }
}

// A negative integer is reported as a wrong value, while 1.5 is reported as a wrong type.
Result<uint64_t> Reader::read_unsigned(uint64_t max, std::string_view name) {
  Number n = TROV_TRY(read_number(name));
  switch (n.kind) {
    case Value::Kind::UInt:
      if (n.u > max) return fail(error("invalid value: " + n.unexpected() + ", expected " + std::string(name)));
      return n.u;
    case Value::Kind::Int:
      return fail(error("invalid value: " + n.unexpected() + ", expected " + std::string(name)));
    default:
      return fail(error("invalid type: " + n.unexpected() + ", expected " + std::string(name)));
  }
}

Result<int64_t> Reader::read_i64() {
  return read_signed(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "i64");
}
Result<uint64_t> Reader::read_u64() { return read_unsigned(std::numeric_limits<uint64_t>::max(), "u64"); }

Result<double> Reader::read_f64() {
  Number n = TROV_TRY(read_number("f64"));
  switch (n.kind) {
    case Value::Kind::UInt: return static_cast<double>(n.u);
    case Value::Kind::Int: return static_cast<double>(n.i);
    default: return n.f;
  }
}

Result<bool> Reader::read_null() {
  auto p = peek_ws();
  // False means that the next value is something else or the input has ended. Nothing but
  // whitespace has been consumed, so the caller can still read the value or report it.
  if (p != 'n') return false;
  eat();
  TROV_TRY(parse_ident("ull"));
  return true;
}

Result<Value> Reader::read_value() {
  auto p = peek_ws();
  if (!p) return fail(peek_error("EOF while parsing a value"));
  switch (*p) {
    case 'n':
      eat();
      TROV_TRY(parse_ident("ull"));
      return Value();
    case 't':
      eat();
      TROV_TRY(parse_ident("rue"));
      return Value(true);
    case 'f':
      eat();
      TROV_TRY(parse_ident("alse"));
      return Value(false);
    case '"': {
      eat();
      std::string_view s = TROV_TRY(parse_str());
      return Value(s);
    }
    case '[': {
      TROV_TRY(enter());
      eat();
      Array items;
      // The loop runs in its own function so that a failure inside returns only from there, and
      // end_container still gives the level back.
      auto inner = [&]() -> Result<void> {
        bool first = true;
        while (TROV_TRY(next_element(first))) items.push_back(TROV_TRY(read_value()));
        return {};
      }();
      TROV_TRY(end_container('[', std::move(inner)));
      return Value(std::move(items));
    }
    case '{': {
      TROV_TRY(enter());
      eat();
      Object members;
      KeyIndex seen;
      auto inner = [&]() -> Result<void> {
        bool first = true;
        while (auto key = TROV_TRY(next_key(first))) {
          // Copied because the key may be a view of scratch_, which reading the value can
          // overwrite.
          std::string k(*key);
          TROV_TRY(colon());
          Value v = TROV_TRY(read_value());
          put_member(members, seen, std::move(k), std::move(v));
        }
        return {};
      }();
      TROV_TRY(end_container('{', std::move(inner)));
      return Value(std::move(members));
    }
    default: {
      if (*p != '-' && !is_digit(*p)) return fail(peek_error("expected value"));
      Number n;
      if (*p == '-') {
        eat();
        n = TROV_TRY(parse_integer(false));
      } else {
        n = TROV_TRY(parse_integer(true));
      }
      switch (n.kind) {
        case Value::Kind::Int: return Value(n.i);
        case Value::Kind::UInt: return Value(n.u);
        default: return Value(n.f);
      }
    }
  }
}

// Iterative: a stack of open containers.
Result<void> Reader::skip_value() {
  // Keeping the open brackets here means that nesting does not deepen the call stack, unlike in
  // read_value.
  std::string stack;  // '[' or '{' per open container
  for (;;) {
    // A value.
    auto p = peek_ws();
    if (!p) return fail(peek_error("EOF while parsing a value"));
    bool opened = false;
    switch (*p) {
      case 'n': eat(); TROV_TRY(parse_ident("ull")); break;
      case 't': eat(); TROV_TRY(parse_ident("rue")); break;
      case 'f': eat(); TROV_TRY(parse_ident("alse")); break;
      case '-': eat(); TROV_TRY(ignore_number()); break;
      case '"': eat(); TROV_TRY(ignore_str()); break;
      case '[':
      case '{':
        // The same limit as enter, reckoned from the stack because remaining_ is not changed here:
        // with remaining_ 2 one container is allowed and a second inside it fails. Without
        // limit_skipped_ there is no limit.
        if (limit_skipped_ && static_cast<int>(stack.size()) + 1 >= remaining_)
          return fail(peek_error("recursion limit exceeded"));
        stack += *p;
        eat();
        opened = true;
        break;
      default:
        if (!is_digit(*p)) return fail(peek_error("expected value"));
        TROV_TRY(ignore_number());
    }
    // After the value (or just inside a new container): close what ends, and
    // find the next value.
    bool accept_comma = !opened;
    if (!opened && stack.empty()) return {};
    for (;;) {
      // The stack is never empty here: either a container was just pushed, or the checks above and
      // below have returned once the last one closed.
      char frame = stack.back();
      auto q = peek_ws();
      if (!q) return fail(peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      // Just inside a container accept_comma is false, so a comma there is not taken as a
      // separator and fails as a missing value or key.
      if (*q == ',' && accept_comma) {
        eat();
        break;
      }
      if ((*q == ']' && frame == '[') || (*q == '}' && frame == '{')) {
        eat();
        stack.pop_back();
        if (stack.empty()) return {};
        // The closed container was itself a value of its parent, so a comma or the parent's own
        // bracket may come next.
        accept_comma = true;
        continue;
      }
      if (accept_comma)
        return fail(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      break;
    }
    // In an object the key and colon are consumed here, so that the loop starts again at a value.
    // A comma before a closing brace is caught here as a missing key; in a list it is caught above
    // as a missing value.
    if (stack.back() == '{') {
      auto q = peek_ws();
      if (!q) return fail(peek_error("EOF while parsing an object"));
      if (*q != '"') return fail(peek_error("key must be a string"));
      eat();
      TROV_TRY(ignore_str());
      q = peek_ws();
      if (!q) return fail(peek_error("EOF while parsing an object"));
      if (*q != ':') return fail(peek_error("expected `:`"));
      eat();
    }
  }
}

std::string Reader::unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string s = "unknown variant `" + std::string(found) + "`, ";
  if (names.empty()) return s + "there are no variants";
  s += "expected ";
  if (names.size() == 1) return s + "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return s + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  s += "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += "`" + std::string(names[i]) + "`";
  }
  return s;
}

Result<size_t> Reader::read_variant(std::span<const std::string_view> names) {
  auto p = peek_ws();
  if (!p) return fail(peek_error("EOF while parsing a value"));
  if (*p == '{') {
    // The object form of a unit variant: {"name": null}.
    TROV_TRY(enter());
    eat();
    auto inner = [&]() -> Result<size_t> {
      auto q = peek_ws();
      if (!q) return fail(peek_error("EOF while parsing a value"));
      if (*q != '"') return fail(peek_error("expected value"));
      eat();
      // Copied because invalid_type below may parse a string and overwrite scratch_ while found is
      // still needed for the path.
      std::string found(TROV_TRY(parse_str()));
      size_t at = names.size();
      for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == found) at = i;
      if (at == names.size()) return fail(error(unknown_variant(found, names)));
      TROV_TRY(colon());
      if (!TROV_TRY(read_null())) {
        Error e = invalid_type("unit");
        e.push_key(found);
        return fail(std::move(e));
      }
      q = peek_ws();
      if (!q) return fail(peek_error("EOF while parsing an object"));
      if (*q != '}') return fail(peek_error("expected value"));
      eat();
      return at;
    }();
    // Runs whether or not inner succeeded, to match the enter above.
    leave();
    return inner;
  }
  if (*p != '"') return fail(peek_error("expected value"));
  eat();
  std::string_view s = TROV_TRY(parse_str());
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return fail(error(unknown_variant(s, names)));
}

// ---------------------------------------------------------------- containers

Result<char> Reader::begin_container(std::string_view expected, bool object, bool array) {
  auto p = peek_ws();
  if (!p) return fail(peek_error("EOF while parsing a value"));
  if ((*p == '{' && object) || (*p == '[' && array)) {
    TROV_TRY(enter());
    eat();
    // Tells the caller which bracket was opened; end_container needs it to expect the matching
    // one.
    return *p;
  }
  return fail(invalid_type(expected));
}

Result<std::optional<std::string_view>> Reader::next_key(bool& first) {
  auto p = peek_ws();
  if (!p) return fail(peek_error("EOF while parsing an object"));
  // The closing brace is left for end_map to consume, so no key means the object is at its end.
  if (*p == '}') return std::optional<std::string_view>();
  // first belongs to the caller, one per object, and starts as true; it is what makes a comma
  // required between members and refused before the first.
  if (*p == ',' && !first) {
    eat();
    p = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return fail(peek_error("expected `,` or `}`"));
  }
  if (!p) return fail(peek_error("EOF while parsing a value"));
  if (*p == '"') {
    eat();
    std::string_view k = TROV_TRY(parse_str());
    return std::optional<std::string_view>(k);
  }
  if (*p == '}') return fail(peek_error("trailing comma"));
  return fail(peek_error("key must be a string"));
}

Result<void> Reader::colon() {
  auto p = peek_ws();
  if (!p) return fail(peek_error("EOF while parsing an object"));
  if (*p != ':') return fail(peek_error("expected `:`"));
  eat();
  return {};
}

Result<bool> Reader::next_element(bool& first) {
  auto p = peek_ws();
  if (!p) return fail(peek_error("EOF while parsing a list"));
  if (*p == ']') return false;
  if (*p == ',' && !first) {
    eat();
    p = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return fail(peek_error("expected `,` or `]`"));
  }
  if (!p) return fail(peek_error("EOF while parsing a value"));
  if (*p == ']') return fail(peek_error("trailing comma"));
  // True says only that no closing bracket follows. Whether a value does is for the next read to
  // find, as with a comma right after the opening bracket, which is still unread here.
  return true;
}

Result<void> Reader::end_map() {
  auto p = peek_ws();
  if (!p) return fail(peek_error("EOF while parsing an object"));
  if (*p == '}') {
    eat();
    return {};
  }
  if (*p == ',') return fail(peek_error("trailing comma"));
  return fail(peek_error("trailing characters"));
}

Result<void> Reader::end_seq() {
  auto p = peek_ws();
  if (!p) return fail(peek_error("EOF while parsing a list"));
  if (*p == ']') {
    eat();
    return {};
  }
  if (*p == ',') {
    // Looks past the comma to tell [1,] from a list with elements left over, as when a caller
    // stopped early.
    eat();
    auto q = peek_ws();
    return fail(peek_error(q == ']' ? "trailing comma" : "trailing characters"));
  }
  return fail(peek_error("trailing characters"));
}

Result<void> Reader::end_container(char open, Result<void> inner) {
  // Closing is tried even when inner failed, and comes before place: an error raised without a
  // position just before the closing bracket is then placed after it. An error from inner wins
  // over one from closing.
  leave();
  Result<void> closed = open == '{' ? end_map() : end_seq();
  if (!inner) return fail(place(std::move(inner).error()));
  return closed;
}

// ---------------------------------------------------------------- documents

Result<Value> parse(std::string_view input, Input flavour) {
  Reader r(input, flavour);
  auto v = r.read_value();
  // Errors raised without a position get one before they leave.
  if (!v) return fail(r.place(std::move(v).error()));
  TROV_TRY(r.finish());
  return v;
}

Result<Value> parse(std::string_view text) { return parse(text, Input::Text); }
Result<Value> parse_bytes(std::string_view bytes) { return parse(bytes, Input::Bytes); }

}  // namespace trov::json
