#pragma once

// JSON values, reading errors and whole-document reading and writing.
//
// The pieces of the JSON facility:
//   core/json.h         Value (ordered objects; i64, u64 and f64 told apart),
//                       Error (message, line, column, key/index path),
//                       parse / parse_bytes (whole documents) and
//                       to_string (compact, pretty, key-sorted).
//   core/json_reader.h  Reader: the pull reader every record reader is built on.
//   core/json_writer.h  Writer: the streaming writer (compact or 2-space pretty).
//   core/json_record.h  Records declared as a struct plus one table of fields.
//   core/json_scan.h    The run of plain string bytes, for the writer and reader.
//
// Reading rules: whitespace is space, tab, LF and CR; after the top-level value
// only whitespace may follow ("trailing characters"); arrays and objects nest at
// most 127 deep ("recursion limit exceeded" on the 128th level). The byte
// flavour (parse_bytes, Input::Bytes) refuses strings that are not UTF-8
// ("invalid unicode code point"); the text flavour takes its input as text.
// Every error reads "<message> at line L column C": lines count from 1, the
// column is the byte position within the line where reading stopped.
//
// Writing: one escape set everywhere: \" \\ \b \f \n \r \t, other bytes below
// 0x20 as \u00xx (lower-case hex), everything else (including '/', DEL and
// non-ASCII) as it is. Floats are written in their shortest round-trip form
// ("1.5", "5.0", "1e20"); non-finite floats as null. Objects are written in
// member order, or with keys sorted by their bytes (Style::sort_keys).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace trov::json {

// ---------------------------------------------------------------- errors

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, size_t line, size_t column)
      : message_(std::move(message)), line_(line), column_(column) {}

  const std::string& message() const { return message_; }
  // 0 until the error has been given its place in the document.
  size_t line() const { return line_; }
  size_t column() const { return column_; }
  bool has_position() const { return line_ != 0; }
  void set_position(size_t line, size_t column) {
    line_ = line;
    column_ = column;
  }
  void clear_position() { line_ = column_ = 0; }

  // "<message> at line L column C" (the message alone while unplaced).
  std::string display() const;

  // Where in the document the failing value stood, as keys and indexes:
  // "changes[2].old.blob"; "." for the document itself. Segments are added
  // from the inside out while the error travels up through the readers.
  std::string path() const;
  void push_key(std::string_view key);
  void push_index(size_t index);

 private:
  std::string message_;
  size_t line_ = 0;
  size_t column_ = 0;
  // Innermost first; an index segment is kept as "[n]".
  std::vector<std::string> path_;
};

template <class T>
using Result = std::expected<T, Error>;

// The two input flavours.
enum class Input : uint8_t { Text, Bytes };

// ---------------------------------------------------------------- values

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // member order as read or built; keys unique

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::Bool), b_(b) {}
  // Integers: negative values are Int, others UInt (as the reader gives them).
  Value(int64_t v) : kind_(v < 0 ? Kind::Int : Kind::UInt) {
    if (v < 0) i_ = v;
    else u_ = static_cast<uint64_t>(v);
  }
  Value(uint64_t v) : kind_(Kind::UInt), u_(v) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int64_t> &&
             !std::is_same_v<T, uint64_t>)
  Value(T v) {
    if constexpr (std::is_signed_v<T>) *this = Value(static_cast<int64_t>(v));
    else *this = Value(static_cast<uint64_t>(v));
  }
  Value(double d) : kind_(Kind::Float), f_(d) {}
  Value(const char* s) : kind_(Kind::String), s_(std::make_shared<std::string>(s)) {}
  Value(std::string_view s) : kind_(Kind::String), s_(std::make_shared<std::string>(s)) {}
  Value(std::string s) : kind_(Kind::String), s_(std::make_shared<std::string>(std::move(s))) {}
  Value(Array a);
  Value(Object o);

  static Value array();
  static Value object();  // defined below, once Member is complete

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::UInt || kind_ == Kind::Float; }
  bool is_integer() const { return kind_ == Kind::Int || kind_ == Kind::UInt; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Accessors; each gives none (nullptr) when the kind does not fit.
  const bool* as_bool() const { return kind_ == Kind::Bool ? &b_ : nullptr; }
  std::optional<int64_t> as_i64() const;    // Int, or UInt up to the i64 limit
  std::optional<uint64_t> as_u64() const;   // UInt
  std::optional<double> as_f64() const;     // any number
  const std::string* as_string() const { return kind_ == Kind::String ? s_.get() : nullptr; }
  const Array* as_array() const;
  Array* as_array();
  const Object* as_object() const;
  Object* as_object();

  // Object member by key, or nullptr.
  const Value* find(std::string_view key) const;
  // Object: sets a member, replacing the value of an existing key in place.
  // A null value becomes an empty object first.
  Value& set(std::string_view key, Value v);
  // Array: appends. A null value becomes an empty array first.
  Value& push(Value v);

  // Numbers compare by value across Int and UInt; objects by members in order.
  bool operator==(const Value& o) const;

 private:
  Kind kind_ = Kind::Null;
  union {
    uint64_t u_ = 0;
    bool b_;
    int64_t i_;
    double f_;
  };
  // Strings, arrays and objects: shared on copy, copied on write.
  std::shared_ptr<std::string> s_;
  std::shared_ptr<Array> a_;
  std::shared_ptr<Object> o_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }

// ---------------------------------------------------------------- documents

// Reads one whole document (the value, then only whitespace).
Result<Value> parse(std::string_view text);
Result<Value> parse_bytes(std::string_view bytes);
Result<Value> parse(std::string_view input, Input flavour);

struct Style {
  bool pretty = false;     // 2-space indent, "key": value, one member per line
  bool sort_keys = false;  // object keys ordered by their bytes, at every level
};

std::string to_string(const Value& v, Style style = {});
inline std::string to_string_pretty(const Value& v) { return to_string(v, Style{.pretty = true}); }

// The pinned escape set: appends "text" in double quotes.
void write_string(std::string& out, std::string_view text);
// Shortest round-trip form of a finite float, always with a '.' or an
// exponent ("1.5", "5.0", "1e20", "1.2e-7").
std::string format_float(double d);

}  // namespace trov::json
