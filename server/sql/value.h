#pragma once

// sql::Value: the parameter and column value of both database back ends
// (Null, Integer, Real, Text, Blob), the conversions of column values to the
// types operations want, and the parameter forms statements accept.

#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/hash.h"

namespace trov::sql {

class Value {
 public:
  enum class Kind { Null, Integer, Real, Text, Blob };

  Value() = default;  // Null
  static Value null() { return Value(); }
  static Value integer(int64_t v) { return Value(V(std::in_place_index<1>, v)); }
  static Value real(double v) { return Value(V(std::in_place_index<2>, v)); }
  static Value text(std::string v) { return Value(V(std::in_place_index<3>, std::move(v))); }
  static Value blob(Bytes v) { return Value(V(std::in_place_index<4>, std::move(v))); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }
  int64_t as_integer() const { return std::get<1>(v_); }
  double as_real() const { return std::get<2>(v_); }
  // The payload of a Text or a Blob.
  const std::string& as_text() const { return v_.index() == 3 ? std::get<3>(v_) : std::get<4>(v_); }
  const Bytes& as_blob() const { return as_text(); }
  // Moves the payload of a Text or a Blob out.
  std::string take_bytes() && { return v_.index() == 3 ? std::move(std::get<3>(v_)) : std::move(std::get<4>(v_)); }

  // The variant name, then the value in parentheses for all but Null:
  // Integer(42), Real(2.0), Text("a\"b"), Blob([1, 2, 255]).
  std::string debug() const;

  bool operator==(const Value&) const = default;

 private:
  using V = std::variant<std::monostate, int64_t, double, std::string, std::string>;
  explicit Value(V v) : v_(std::move(v)) {}
  V v_;
};

// A Blob holding a copy of the bytes (Bytes is also the text type, so a blob
// parameter is always said out loud).
inline Value blob(BytesView b) { return Value::blob(Bytes(b)); }
inline Value blob(const Hash& h) { return Value::blob(Bytes(as_view(h.span()))); }

// ---------------------------------------------------------------- conversions
// Each gives the typed value or the message of a failed conversion; the row
// getters wrap the message into DbError::Conversion with the column index.

using Conv = std::string;  // a conversion's failure message
template <class T>
using ConvResult = std::expected<T, Conv>;

ConvResult<int64_t> i64_from_value(Value v);
ConvResult<std::optional<int64_t>> opt_i64_from_value(Value v);
ConvResult<uint8_t> u8_from_value(Value v);
ConvResult<uint16_t> u16_from_value(Value v);
ConvResult<uint32_t> u32_from_value(Value v);
ConvResult<uint64_t> u64_from_value(Value v);
ConvResult<int32_t> i32_from_value(Value v);
ConvResult<std::string> string_from_value(Value v);
// The name the statement runner's Parts use for the same conversion.
inline ConvResult<std::string> text_from_value(Value v) { return string_from_value(std::move(v)); }
// Text or Blob: their bytes; anything else "expected a blob, found {}".
ConvResult<Bytes> blob_from_value(Value v);

// The shortest plain decimal text that reads back as x, never in exponent
// form; whole numbers without a fraction ("1"), "NaN", "inf", "-inf".
std::string plain_real_text(double x);

// ---------------------------------------------------------------- parameters

// One parameter item: anything that makes one owned Value. Integers and flags
// give Integer, texts give Text (copied), optional values give Null when
// absent; a Value is taken as it is. Bytes are given with sql::blob().
class Param {
 public:
  template <std::integral T>
  Param(T v) : v_(Value::integer(static_cast<int64_t>(v))) {}
  Param(double v) : v_(Value::real(v)) {}
  Param(const std::string& s) : v_(Value::text(s)) {}
  Param(std::string&& s) : v_(Value::text(std::move(s))) {}
  Param(std::string_view s) : v_(Value::text(std::string(s))) {}
  Param(const char* s) : v_(Value::text(std::string(s))) {}
  Param(const Hash& h) : v_(blob(h)) {}
  Param(Value v) : v_(std::move(v)) {}
  template <class T>
    requires std::constructible_from<Param, const T&>
  Param(const std::optional<T>& o) : v_(o ? Param(*o).take() : Value()) {}

  Value take() && { return std::move(v_); }
  Value take() & { return v_; }

 private:
  Value v_;
};

// The values of a list of parameter items, one per item, in order.
std::vector<Value> collect_param_values(std::initializer_list<Param> items);

// The parameters of one statement run, in any of the accepted forms: none,
// one item (`5`, `name`), a braced list of items (`{id, name, sql::blob(b)}`),
// a list of texts, or a list of values (owned: taken over; borrowed: copied).
class Params {
 public:
  Params() = default;
  Params(std::initializer_list<Param> items) : values_(collect_param_values(items)) {}
  Params(std::vector<Value> values) : values_(std::move(values)) {}
  Params(std::span<const Value> values) : values_(values.begin(), values.end()) {}
  Params(const std::vector<std::string>& texts);
  Params(const std::vector<std::string_view>& texts);
  template <class T>
    requires(std::constructible_from<Param, T &&> &&
             !std::is_same_v<std::remove_cvref_t<T>, Params> &&
             !std::is_same_v<std::remove_cvref_t<T>, std::vector<Value>>)
  Params(T&& one) {
    values_.push_back(Param(std::forward<T>(one)).take());
  }

  std::vector<Value>& values() { return values_; }
  const std::vector<Value>& values() const { return values_; }

 private:
  std::vector<Value> values_;
};

}  // namespace trov::sql
