/*
 * Converts column values to the types that callers ask for and gathers statement parameters into
 * values. The integer conversions share int_from_value, which range-checks an Integer, parses a
 * Text through parse_decimal and refuses the other kinds. Failures come back as message strings,
 * not exceptions, and many of them quote the value through debug. The conversions take their Value
 * by value, so text and blob bytes can be moved out instead of copied.
 */
#include "server/sql/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/utf8.h"
#include "server/sql/text.h"

namespace trov::sql {
namespace {

// A decimal integer after trimming: an optional "+" (and "-" when signed),
// then one or more ASCII digits and nothing else; overflow fails too.
template <class T>
std::optional<T> parse_decimal(std::string_view stored) {
  std::string_view s = trim_white_space(stored);
  bool neg = false;
  // The sign is taken off here because from_chars accepts no "+". For unsigned types a "-" stays
  // in place and fails the digit check below.
  if (!s.empty() && (s[0] == '+' || (std::is_signed_v<T> && s[0] == '-'))) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Allowing only digits here also rejects a second sign, as in "+-5", which from_chars would
  // otherwise read as -5.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign in place so that the most negative value fits.
  std::string digits = neg ? "-" + std::string(s) : std::string(s);
  T v{};
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Catches overflow, which the digit check lets through: "256" for uint8_t is all digits but does
  // not fit.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Only Integer and Text convert. A Real is refused even when whole, so Real(2.0) gives "expected
// an integer, found Real(2.0)". type_name appears only in the range message, as in "256 is out of
// range for u8".
template <class T>
ConvResult<T> int_from_value(Value v, const char* type_name) {
  switch (v.kind()) {
    case Value::Kind::Integer: {
      int64_t i = v.as_integer();
      bool fits;
      if constexpr (std::is_signed_v<T>)
        fits = i >= int64_t(std::numeric_limits<T>::min()) && i <= int64_t(std::numeric_limits<T>::max());
      else
        fits = i >= 0 && uint64_t(i) <= uint64_t(std::numeric_limits<T>::max());
      if (!fits) return std::unexpected(fmt::format("{} is out of range for {}", i, type_name));
      return static_cast<T>(i);
    }
    case Value::Kind::Text:
      if (auto p = parse_decimal<T>(v.as_text())) return *p;
      return std::unexpected(fmt::format("{} is not an integer", v.as_text()));
    default:
      return std::unexpected(fmt::format("expected an integer, found {}", v.debug()));
  }
}

std::string debug_real(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, x);
  std::string s(buf, p);
  // to_chars writes 2.0 as "2"; the added ".0" keeps a Real from reading like an integer. Text
  // with an exponent, such as "1e+30", stays as it is.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

void debug_text(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace

std::string Value::debug() const {
  switch (kind()) {
    case Kind::Null: return "Null";
    case Kind::Integer: return fmt::format("Integer({})", as_integer());
    case Kind::Real: return "Real(" + debug_real(as_real()) + ")";
    case Kind::Text: {
      std::string out = "Text(";
      debug_text(out, lossy_utf8(as_text()));
      return out + ")";
    }
    case Kind::Blob: {
      std::string out = "Blob([";
      bool first = true;
      for (unsigned char c : as_blob()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(c);
      }
      return out + "])";
    }
  }
  return {};
}

std::string plain_real_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // Fixed notation can be long: the largest doubles take 309 digits and the smallest need over 320
  // characters after the point. A smaller buffer could make to_chars fail, and the error code is
  // not looked at.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, p);
}

ConvResult<int64_t> i64_from_value(Value v) { return int_from_value<int64_t>(std::move(v), "i64"); }
ConvResult<int32_t> i32_from_value(Value v) { return int_from_value<int32_t>(std::move(v), "i32"); }
ConvResult<uint8_t> u8_from_value(Value v) { return int_from_value<uint8_t>(std::move(v), "u8"); }
ConvResult<uint16_t> u16_from_value(Value v) { return int_from_value<uint16_t>(std::move(v), "u16"); }
ConvResult<uint32_t> u32_from_value(Value v) { return int_from_value<uint32_t>(std::move(v), "u32"); }
ConvResult<uint64_t> u64_from_value(Value v) { return int_from_value<uint64_t>(std::move(v), "u64"); }

ConvResult<std::optional<int64_t>> opt_i64_from_value(Value v) {
  // NULL is a success that holds an empty optional, not a failed conversion.
  if (v.is_null()) return std::nullopt;
  return i64_from_value(std::move(v));
}

ConvResult<std::string> string_from_value(Value v) {
  switch (v.kind()) {
    case Value::Kind::Null: return std::unexpected(Conv("expected text, found NULL"));
    case Value::Kind::Integer: return std::to_string(v.as_integer());
    case Value::Kind::Real: return plain_real_text(v.as_real());
    case Value::Kind::Text: return std::move(v).take_bytes();
    case Value::Kind::Blob:
      // Blob bytes must be valid UTF-8 to be returned as text; the bytes of a Text are handed over
      // without this check.
      if (!is_utf8(v.as_blob())) return std::unexpected(Conv("a blob that is not UTF-8"));
      return std::move(v).take_bytes();
  }
  return std::unexpected(Conv("expected text, found NULL"));
}

ConvResult<Bytes> blob_from_value(Value v) {
  if (v.kind() == Value::Kind::Text || v.kind() == Value::Kind::Blob) return std::move(v).take_bytes();
  return std::unexpected(fmt::format("expected a blob, found {}", v.debug()));
}

std::vector<Value> collect_param_values(std::initializer_list<Param> items) {
  std::vector<Value> out;
  out.reserve(items.size());
  // The elements of an initializer_list are const and take is not, hence the cast. On an lvalue
  // take returns a copy, so the items themselves stay unchanged.
  for (const Param& p : items) out.push_back(const_cast<Param&>(p).take());
  return out;
}

// Each text becomes one Text parameter, in order; an empty vector gives no parameters.
Params::Params(const std::vector<std::string>& texts) {
  values_.reserve(texts.size());
  for (const auto& t : texts) values_.push_back(Value::text(t));
}

Params::Params(const std::vector<std::string_view>& texts) {
  values_.reserve(texts.size());
  for (auto t : texts) values_.push_back(Value::text(std::string(t)));
}

}  // namespace trov::sql
