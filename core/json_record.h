#pragma once

// Records read and written through tables of fields.
//
// A record is a plain struct plus one table, found by argument-dependent
// lookup of `json_record(std::type_identity<T>)` beside the struct:
//
//   struct GitOrigin { std::string commit, author, summary, date, url, into; };
//   const json::RecordDesc& json_record(std::type_identity<GitOrigin>);   // in the header
//
//   const json::RecordDesc& json_record(std::type_identity<GitOrigin>) {  // in the .cpp
//     static const auto d = json::record("GitOrigin", {
//         json::field<&GitOrigin::commit>("commit"),
//         json::field<&GitOrigin::date>("date", json::Default, json::OmitEmpty),
//         ...});
//     return d;
//   }
//
// Each field has a key (and an optional alias accepted on reading), an input
// rule, an output rule and the member it binds; the member's type picks the
// value reader and writer (Codec below): std::string, bool, integers (named
// i64, u64, u32 ... in messages), double, Hash (64 hex digits), Uuid, Value
// (any JSON, held whole), std::optional<X> (null is none), std::vector<X>,
// std::map<std::string or Uuid, X> (a later duplicate key wins), nested
// records, and enums with `json_enum_names(std::type_identity<E>)` giving the
// variant names by enumerator value. A field may name its own codec:
// json::field<&T::m, MyCodec>(...).
//
// Input rules: Required (absent: "missing field `k`"); Optional (absent from
// an object: the member's empty value; must be present in the array form);
// Default (absent from an object or left off the end of the array form: the
// member's value in a default-constructed struct).
// Reading (read_record): an object with keys in any order, unknown keys
// skipped (their values walked without a depth limit), a repeated field key
// refused with "duplicate field `k`" before its value is read, the first
// absent Required field in table order reported; or an array of the fields
// in table order ("invalid length N, expected struct X with M elements" when
// it stops before a field that may not be left off; an extra element is
// "trailing characters"). Any other value is "invalid type: ..., expected
// struct X". A failed read gives no record; the error carries the key/index
// path of the failing value.
// Output rules: Always, or omitted when the member is empty (none, empty
// string or list, false, zero: OmitNone, OmitEmpty, OmitFalse and OmitZero
// all mean "omitted when empty"). Records are written as objects in table
// order; tuple records as arrays of every field.
//
// Whole documents: json::from_str<T>(text), json::from_bytes<T>(bytes),
// json::to_json(value, style); one value at a reader's place: json::read<T>(r),
// json::write(w, value).

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/expected.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/uuid.h"

namespace trov::json {

enum In : uint8_t { Required, Optional, Default };
enum Out : uint8_t { Always, OmitEmpty, OmitNone = OmitEmpty, OmitFalse = OmitEmpty, OmitZero = OmitEmpty };

struct FieldDesc {
  std::string_view key;
  std::string_view alias;
  In in = Required;
  Out out = Always;
  Result<void> (*read)(Reader&, void* record) = nullptr;
  void (*write)(Writer&, const void* record) = nullptr;
  bool (*is_empty)(const void* record) = nullptr;
  // The value from URL text (query strings, forms); none for kinds that
  // have no text form (lists, records, maps).
  Result<void> (*read_text)(std::string_view text, void* record) = nullptr;
};

struct RecordDesc {
  std::string expecting;    // "struct FileRef"
  std::string length_text;  // "struct FileRef with 4 elements"
  bool object_form = true;
  bool array_form = true;
  std::vector<FieldDesc> fields;

  // Refuses the positional form (an array is an invalid type).
  RecordDesc only_object() && {
    array_form = false;
    return std::move(*this);
  }
  // Index of the field with this key or alias, or npos.
  size_t find(std::string_view key) const;
};

// "struct Name" with the positional form; tuple structs are read from arrays only.
RecordDesc record(std::string_view name, std::vector<FieldDesc> fields);
RecordDesc tuple_record(std::string_view name, std::vector<FieldDesc> fields);
// Any expectation texts, e.g. "struct variant Op::Insert".
RecordDesc record_with_texts(std::string expecting, std::vector<FieldDesc> fields);

Result<void> read_record(Reader& r, const RecordDesc& d, void* record);
void write_record(Writer& w, const RecordDesc& d, const void* record);

// Reads a record from members already read (kept in document order,
// repeats included), as the object form would; the errors have no place, so
// that the caller's container places them.
Result<void> read_record_from_members(const std::vector<Member>& members, const RecordDesc& d, void* record);

// ---------------------------------------------------------------- codecs
//
// A codec may also read the kind from URL text: read_text(text, value),
// with the URL reading rules (integers in decimal with an optional sign,
// booleans exactly "true" or "false", texts as they stand); its errors carry
// no place.

namespace text {
// Decimal integer text within [min, max] ("+5" and, for signed kinds, "-5").
Result<uint64_t> parse_unsigned(std::string_view s, uint64_t max);
Result<int64_t> parse_signed(std::string_view s, int64_t min, int64_t max);
Result<bool> parse_bool(std::string_view s);
}  // namespace text

template <class T, class = void>
struct Codec;

template <class T>
concept HasRecord = requires { { json_record(std::type_identity<T>{}) } -> std::same_as<const RecordDesc&>; };

template <class E>
concept HasEnumNames = std::is_enum_v<E> && requires {
  { json_enum_names(std::type_identity<E>{}) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <>
struct Codec<std::string> {
  static Result<void> read(Reader& r, std::string& v) {
    v = TROV_TRY(r.read_str());
    return {};
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static bool is_empty(const std::string& v) { return v.empty(); }
  static Result<void> read_text(std::string_view s, std::string& v) {
    v = std::string(s);
    return {};
  }
};

template <>
struct Codec<bool> {
  static Result<void> read(Reader& r, bool& v) {
    v = TROV_TRY(r.read_bool());
    return {};
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static bool is_empty(bool v) { return !v; }
  static Result<void> read_text(std::string_view s, bool& v) {
    v = TROV_TRY(text::parse_bool(s));
    return {};
  }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<void> read(Reader& r, T& v) {
    if constexpr (std::is_signed_v<T>) {
      v = static_cast<T>(TROV_TRY(
          r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_name<T>())));
    } else {
      v = static_cast<T>(TROV_TRY(r.read_unsigned(std::numeric_limits<T>::max(), integer_name<T>())));
    }
    return {};
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) w.i64(v);
    else w.u64(v);
  }
  static bool is_empty(T v) { return v == 0; }
  static Result<void> read_text(std::string_view s, T& v) {
    if constexpr (std::is_signed_v<T>) {
      v = static_cast<T>(
          TROV_TRY(text::parse_signed(s, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
    } else {
      v = static_cast<T>(TROV_TRY(text::parse_unsigned(s, std::numeric_limits<T>::max())));
    }
    return {};
  }
};

template <>
struct Codec<double> {
  static Result<void> read(Reader& r, double& v) {
    v = TROV_TRY(r.read_f64());
    return {};
  }
  static void write(Writer& w, double v) { w.f64(v); }
  static bool is_empty(double v) { return v == 0; }
};

template <>
struct Codec<Value> {
  static Result<void> read(Reader& r, Value& v) {
    v = TROV_TRY(r.read_value());
    return {};
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static bool is_empty(const Value& v) { return v.is_null(); }
};

// Object ids: a string of 64 hex digits (either case); written lower case.
// A bad id fails with the id parser's message, placed by the enclosing container.
template <>
struct Codec<Hash> {
  static Result<void> read(Reader& r, Hash& v);
  static void write(Writer& w, const Hash& v);
  static bool is_empty(const Hash& v) { return v.is_zero(); }
  static Result<void> read_text(std::string_view s, Hash& v);
};

// UUIDs: a string; a bad one fails with "UUID parsing failed: {reason}".
template <>
struct Codec<Uuid> {
  static Result<void> read(Reader& r, Uuid& v);
  static void write(Writer& w, const Uuid& v);
  static bool is_empty(const Uuid& v) { return v.is_nil(); }
  static Result<void> read_text(std::string_view s, Uuid& v);
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<void> read(Reader& r, std::optional<T>& v) {
    if (TROV_TRY(r.read_null())) {
      v.reset();
      return {};
    }
    T x{};
    TROV_TRY(Codec<T>::read(r, x));
    v = std::move(x);
    return {};
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
  static bool is_empty(const std::optional<T>& v) { return !v.has_value(); }
  // In URL text a key that is present is a value, even an empty one.
  static Result<void> read_text(std::string_view s, std::optional<T>& v)
    requires requires(T& x) { Codec<T>::read_text(s, x); }
  {
    T x{};
    TROV_TRY(Codec<T>::read_text(s, x));
    v = std::move(x);
    return {};
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<void> read(Reader& r, std::vector<T>& v) {
    char open = TROV_TRY(r.begin_container("a sequence", false, true));
    v.clear();
    auto inner = [&]() -> Result<void> {
      bool first = true;
      while (TROV_TRY(r.next_element(first))) {
        T x{};
        if (auto res = Codec<T>::read(r, x); !res) {
          Error e = std::move(res).error();
          e.push_index(v.size());
          return std::unexpected(std::move(e));
        }
        v.push_back(std::move(x));
      }
      return {};
    }();
    return r.end_container(open, std::move(inner));
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& x : v) Codec<T>::write(w, x);
    w.end_array();
  }
  static bool is_empty(const std::vector<T>& v) { return v.empty(); }
};

// Map keys: text as it stands, or a UUID.
template <class K>
struct KeyCodec;
template <>
struct KeyCodec<std::string> {
  static Result<std::string> read(std::string_view k) { return std::string(k); }
  static std::string write(const std::string& k) { return k; }
};
template <>
struct KeyCodec<Uuid> {
  static Result<Uuid> read(std::string_view k);
  static std::string write(const Uuid& k) { return k.to_string(); }
};

template <class K, class V>
struct Codec<std::map<K, V>> {
  static Result<void> read(Reader& r, std::map<K, V>& m) {
    char open = TROV_TRY(r.begin_container("a map", true, false));
    m.clear();
    auto inner = [&]() -> Result<void> {
      bool first = true;
      while (auto key = TROV_TRY(r.next_key(first))) {
        std::string name(*key);
        K k = TROV_TRY(KeyCodec<K>::read(name));
        TROV_TRY(r.colon());
        V x{};
        if (auto res = Codec<V>::read(r, x); !res) {
          Error e = std::move(res).error();
          e.push_key(name);
          return std::unexpected(std::move(e));
        }
        m.insert_or_assign(std::move(k), std::move(x));
      }
      return {};
    }();
    return r.end_container(open, std::move(inner));
  }
  static void write(Writer& w, const std::map<K, V>& m) {
    w.begin_object();
    for (const auto& [k, x] : m) {
      w.key(KeyCodec<K>::write(k));
      Codec<V>::write(w, x);
    }
    w.end_object();
  }
  static bool is_empty(const std::map<K, V>& m) { return m.empty(); }
};

template <class T>
struct Codec<T, std::enable_if_t<HasRecord<T>>> {
  static Result<void> read(Reader& r, T& v) { return read_record(r, json_record(std::type_identity<T>{}), &v); }
  static void write(Writer& w, const T& v) { write_record(w, json_record(std::type_identity<T>{}), &v); }
  static bool is_empty(const T&) { return false; }
};

template <class E>
struct Codec<E, std::enable_if_t<HasEnumNames<E>>> {
  static Result<void> read(Reader& r, E& v) {
    std::span<const std::string_view> names = json_enum_names(std::type_identity<E>{});
    v = static_cast<E>(TROV_TRY(r.read_variant(names)));
    return {};
  }
  static void write(Writer& w, E v) {
    std::span<const std::string_view> names = json_enum_names(std::type_identity<E>{});
    w.string(names[static_cast<size_t>(v)]);
  }
  static bool is_empty(E) { return false; }
  static Result<void> read_text(std::string_view s, E& v) {
    std::span<const std::string_view> names = json_enum_names(std::type_identity<E>{});
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) {
        v = static_cast<E>(i);
        return {};
      }
    return std::unexpected(Error(Reader::unknown_variant(s, names)));
  }
};

// ---------------------------------------------------------------- fields

template <class>
struct member_of;
template <class R, class M>
struct member_of<M R::*> {
  using record = R;
  using type = M;
};

template <auto Member, class C = Codec<typename member_of<decltype(Member)>::type>>
FieldDesc field(std::string_view key, In in = Required, Out out = Always, std::string_view alias = {}) {
  using R = typename member_of<decltype(Member)>::record;
  FieldDesc f;
  f.key = key;
  f.alias = alias;
  f.in = in;
  f.out = out;
  f.read = [](Reader& r, void* rec) -> Result<void> { return C::read(r, static_cast<R*>(rec)->*Member); };
  f.write = [](Writer& w, const void* rec) { C::write(w, static_cast<const R*>(rec)->*Member); };
  f.is_empty = [](const void* rec) -> bool { return C::is_empty(static_cast<const R*>(rec)->*Member); };
  if constexpr (requires(std::string_view s, typename member_of<decltype(Member)>::type& m) { C::read_text(s, m); })
    f.read_text = [](std::string_view s, void* rec) -> Result<void> {
      return C::read_text(s, static_cast<R*>(rec)->*Member);
    };
  return f;
}

// ---------------------------------------------------------------- documents

// One value at the reader's place.
template <class T>
Result<T> read(Reader& r) {
  T v{};
  TROV_TRY(Codec<T>::read(r, v));
  return v;
}

template <class T>
Result<T> from_input(std::string_view input, Input flavour) {
  Reader r(input, flavour);
  T v{};
  if (auto res = Codec<T>::read(r, v); !res) return std::unexpected(r.place(std::move(res).error()));
  TROV_TRY(r.finish());
  return v;
}
template <class T>
Result<T> from_str(std::string_view text) {
  return from_input<T>(text, Input::Text);
}
template <class T>
Result<T> from_bytes(std::string_view bytes) {
  return from_input<T>(bytes, Input::Bytes);
}

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

template <class T>
std::string to_json(const T& v, Style style = {}) {
  std::string out;
  Writer w(out, style);
  Codec<T>::write(w, v);
  return out;
}

// The value as a held JSON value (for key-sorted output, or for embedding).
template <class T>
Value to_value(const T& v) {
  return *parse(to_json(v));
}

}  // namespace trov::json

namespace trov::hash {
// The object-id field readers for text and for byte input (one behaviour):
// one JSON string parsed with parse_hex, whose message becomes the error.
json::Result<Hash> deserialize_hex_str(json::Reader& r);
json::Result<Hash> deserialize_hex_slice(json::Reader& r);
}  // namespace trov::hash
