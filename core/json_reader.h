#pragma once

// The pull reader under every JSON reader of the system.
//
// A Reader walks one document held in memory, knows its place (line and
// column for messages) and its nesting depth. Readers of values and records
// are built from its steps; each step either consumes what it read or fails
// with an Error. Errors made by the steps that look at the input carry their
// place; an error about a value made by the caller (a bad id, an unknown
// variant, a missing field) is placed by the nearest enclosing container when
// it closes (Reader::place), which is where such errors stand in messages.
//
// Typical record reading, as json_record.h does it for tables:
//
//   auto open = TROV_TRY(r.begin_container("struct Foo", /*object=*/true, /*array=*/true));
//   if (open == '{') {
//     bool first = true;
//     while (auto key = TROV_TRY(r.next_key(first))) { ...; TROV_TRY(r.colon()); ... }
//   }
//   ... then r.end_container(open, inner_result) closes it.
//
// Strings are given as views that stay valid until the next string is read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"

namespace trov::json {

// A number as the reader found it: non-negative integers are UInt, negative
// ones Int, anything with a fraction or exponent (and -0) Float.
struct Number {
  Value::Kind kind = Value::Kind::UInt;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  // "integer `5`", "integer `-5`", "floating point `1.5`"
  std::string unexpected() const;
};

class Reader {
 public:
  static constexpr int kDepthLimit = 128;

  // `depth_limit`: opening the container that brings the nesting to this many
  // levels fails with "recursion limit exceeded" (the default allows 127).
  // `limit_skipped`: whether values walked by skip_value count toward it too.
  Reader(std::string_view input, Input flavour, int depth_limit = kDepthLimit, bool limit_skipped = false)
      : in_(input), flavour_(flavour), remaining_(depth_limit), limit_skipped_(limit_skipped) {}

  Input flavour() const { return flavour_; }
  size_t offset() const { return pos_; }

  // ---- places and errors
  // An error placed where reading stands (after the last byte consumed).
  Error error(std::string message) const;
  // An error placed on the next byte (the one looked at but not consumed).
  Error peek_error(std::string message) const;
  // Gives an unplaced error the current place.
  Error place(Error e) const;
  size_t line_of(size_t offset) const;
  size_t column_of(size_t offset) const;

  // ---- whitespace and lookahead
  // Skips whitespace; the next byte, or none at the end.
  std::optional<char> peek_ws();
  void eat() { ++pos_; }
  bool at_end() const { return pos_ >= in_.size(); }
  // After the top-level value: only whitespace ("trailing characters").
  Result<void> finish();

  // ---- values
  // The error for a value of the wrong type: consumes a scalar to name it
  // ("invalid type: integer `5`, expected a string"), names "sequence" or
  // "map" without consuming; placed.
  Error invalid_type(std::string_view expected);
  // Reads a JSON string; anything else is an invalid type naming `expected`.
  Result<std::string_view> read_str(std::string_view expected = "a string");
  Result<bool> read_bool();
  // Any JSON number; anything else is an invalid type naming `expected`.
  Result<Number> read_number(std::string_view expected);
  Result<int64_t> read_i64();
  Result<uint64_t> read_u64();
  // Unsigned and signed integers checked against [min, max], `name` being the
  // type's name in messages ("u32", "i32", "u16" ...).
  Result<uint64_t> read_unsigned(uint64_t max, std::string_view name);
  Result<int64_t> read_signed(int64_t min, int64_t max, std::string_view name);
  Result<double> read_f64();
  // If the next value is null, consumes it and gives true.
  Result<bool> read_null();
  // Any value, held whole; counts toward the depth limit.
  Result<Value> read_value();
  // Walks any well-formed value without keeping it (without a depth limit
  // unless the reader was made with limit_skipped).
  Result<void> skip_value();

  // A string naming one of `names` (an enum of unit variants): its index.
  // Any other string fails with "unknown variant `x`, expected one of `a`, `b`".
  Result<size_t> read_variant(std::span<const std::string_view> names);
  static std::string unknown_variant(std::string_view found, std::span<const std::string_view> names);

  // ---- containers
  // Opens an object ('{', if `object`) or an array ('[', if `array`), having
  // checked the depth limit; any other value is an invalid type naming
  // `expected`. Gives the opening byte.
  Result<char> begin_container(std::string_view expected, bool object, bool array);
  // The next key of an open object, or none when it closes (the '}' is left
  // for end_container). `first` is the caller's flag, initially true.
  Result<std::optional<std::string_view>> next_key(bool& first);
  Result<void> colon();
  // Whether an open array has another element (the ']' is left for
  // end_container).
  Result<bool> next_element(bool& first);
  // Closes the container opened with `open`, whatever `inner` holds (as the
  // reader always does, so that the place of an error is where it closed),
  // and gives inner's error placed, else the closing error.
  Result<void> end_container(char open, Result<void> inner);

  // ---- depth accounting for callers that open containers themselves
  Result<void> enter();  // fails with "recursion limit exceeded" (placed on the next byte)
  void leave() { ++remaining_; }

 private:
  friend struct ReaderAccess;
  Result<void> parse_ident(std::string_view rest);
  Result<std::string_view> parse_str();
  Result<void> ignore_str();
  Result<void> parse_escape();
  Result<uint16_t> hex_escape();
  Result<Number> parse_integer(bool positive);
  Result<Number> parse_number_tail(bool positive, uint64_t significand, size_t start);
  Result<double> parse_float_text(bool positive, size_t start, bool has_dot, size_t digits_before);
  Result<void> ignore_number();
  Result<void> end_map();
  Result<void> end_seq();

  std::string_view in_;
  Input flavour_;
  size_t pos_ = 0;
  int remaining_ = kDepthLimit;
  bool limit_skipped_ = false;
  std::string scratch_;
};

}  // namespace trov::json
