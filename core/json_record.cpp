/*
 * Reads and writes structs through their field tables, and supplies the parsers and codecs those
 * tables call. Reading opens a container, hands the body to the object or the array reader, and
 * closes the container with whatever result came back, so errors made without a place gain one
 * there. Writing walks the same table in order. The record is passed as void*, so the table must
 * belong to the struct behind the pointer.
 */
#include "core/json_record.h"

#include <array>
#include <bitset>
#include <cstring>
#include <cstdlib>

#include "core/error.h"

namespace trov::json {

namespace {
std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

constexpr size_t kMaxFields = 256;

// Fields are matched by table index, and `seen` keeps one bit per index. A field's key and its
// alias therefore count as the same field, and using both in one object is a duplicate.
Result<void> read_object_fields(Reader& r, const RecordDesc& d, void* rec) {
  std::bitset<kMaxFields> seen;
  bool first = true;
  while (auto key = TROV_TRY(r.next_key(first))) {
    size_t i = d.find(*key);
    if (i == std::string::npos) {
      // The key is a view that lasts only until the next string is read, and skipping the value
      // may read strings, so the name is copied for the error path.
      std::string name(*key);
      TROV_TRY(r.colon());
      if (auto res = r.skip_value(); !res) {
        Error e = std::move(res).error();
        e.push_key(name);
        return std::unexpected(std::move(e));
      }
      continue;
    }
    const FieldDesc& f = d.fields[i];
    if (seen[i]) return fail("duplicate field `" + std::string(f.key) + "`");
    seen[i] = true;
    TROV_TRY(r.colon());
    if (auto res = f.read(r, rec); !res) {
      Error e = std::move(res).error();
      // The path gets the table's key even when the document used the alias. Enclosing readers add
      // their own steps as the error passes outward.
      e.push_key(f.key);
      return std::unexpected(std::move(e));
    }
  }
  // Absent Optional and Default fields are not touched, so they keep whatever the caller's record
  // held before reading.
  for (size_t i = 0; i < d.fields.size(); ++i)
    if (!seen[i] && d.fields[i].in == Required) return fail("missing field `" + std::string(d.fields[i].key) + "`");
  return {};
}

Result<void> read_array_fields(Reader& r, const RecordDesc& d, void* rec) {
  bool first = true;
  for (size_t i = 0; i < d.fields.size(); ++i) {
    if (!TROV_TRY(r.next_element(first))) {
      // The array ended before field i, which is fine only if all the remaining fields are
      // Default. With Required, Default, Required and one element given, i is 1, j passes over 1
      // and stops at 2, giving "invalid length 2, expected ... with 3 elements".
      for (size_t j = i; j < d.fields.size(); ++j)
        if (d.fields[j].in != Default)
          return fail("invalid length " + std::to_string(j) + ", expected " + d.length_text);
      return {};
    }
    if (auto res = d.fields[i].read(r, rec); !res) {
      Error e = std::move(res).error();
      e.push_index(i);
      return std::unexpected(std::move(e));
    }
  }
  return {};
}

RecordDesc make(std::string expecting, std::vector<FieldDesc> fields, bool object, bool array) {
  // The bitset in read_object_fields is indexed without a bounds check, so this limit keeps every
  // index inside it.
  if (fields.size() > kMaxFields) std::abort();  // a table this long is a programming error
  RecordDesc d;
  // Must be built before `expecting` and `fields` are moved from below.
  d.length_text = expecting + " with " + std::to_string(fields.size()) +
                  (fields.size() == 1 ? " element" : " elements");
  d.expecting = std::move(expecting);
  d.object_form = object;
  d.array_form = array;
  d.fields = std::move(fields);
  return d;
}
}  // namespace

size_t RecordDesc::find(std::string_view key) const {
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].key == key || (!fields[i].alias.empty() && fields[i].alias == key)) return i;
  return std::string::npos;
}

RecordDesc record(std::string_view name, std::vector<FieldDesc> fields) {
  return make("struct " + std::string(name), std::move(fields), true, true);
}
RecordDesc tuple_record(std::string_view name, std::vector<FieldDesc> fields) {
  return make("tuple struct " + std::string(name), std::move(fields), false, true);
}
RecordDesc record_with_texts(std::string expecting, std::vector<FieldDesc> fields) {
  return make(std::move(expecting), std::move(fields), true, true);
}

Result<void> read_record(Reader& r, const RecordDesc& d, void* rec) {
  char open = TROV_TRY(r.begin_container(d.expecting, d.object_form, d.array_form));
  // An inner failure is kept rather than returned at once, because end_container must still run to
  // close the container and place the error.
  Result<void> inner = open == '{' ? read_object_fields(r, d, rec) : read_array_fields(r, d, rec);
  return r.end_container(open, std::move(inner));
}

void write_record(Writer& w, const RecordDesc& d, const void* rec) {
  if (!d.object_form) {  // tuple structs: every field, by position
    w.begin_array();
    for (const FieldDesc& f : d.fields) f.write(w, rec);
    w.end_array();
    return;
  }
  w.begin_object();
  for (const FieldDesc& f : d.fields) {
    // Nested records and enums never report empty under their default codecs, so an omit rule has
    // no effect on them.
    if (f.out != Always && f.is_empty(rec)) continue;
    w.key(f.key);
    f.write(w, rec);
  }
  w.end_object();
}

// Writes the members out as JSON text and reads that back, so duplicates, aliases and missing
// fields follow the same rules as in a document.
Result<void> read_record_from_members(const std::vector<Member>& members, const RecordDesc& d, void* rec) {
  std::string text;
  Writer w(text);
  w.begin_object();
  for (const Member& m : members) {
    w.key(m.key);
    w.value(m.value);
  }
  w.end_object();
  Reader r(text, Input::Text);
  auto res = read_record(r, d, rec);
  if (!res) {
    Error e = std::move(res).error();
    // The position refers to the temporary text above, which means nothing in the caller's
    // document.
    e.clear_position();
    return std::unexpected(std::move(e));
  }
  return {};
}

// ---------------------------------------------------------------- URL text

namespace text {
namespace {
constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kDigit = "invalid digit found in string";
constexpr std::string_view kLarge = "number too large to fit in target type";
constexpr std::string_view kSmall = "number too small to fit in target type";

// The digits after the sign, accumulated up to `limit`; fails with `over`.
Result<uint64_t> digits(std::string_view s, uint64_t limit, std::string_view over) {
  if (s.empty()) return fail(std::string(kDigit));  // a lone sign
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail(std::string(kDigit));
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never overflows. With limit 255 and v 25, digit 5 gives (255
    // - 5) / 10 = 25 and passes, while digit 6 gives 24 and fails. The limit must be at least 9,
    // or limit - d could wrap.
    if (v > (limit - d) / 10) return fail(std::string(over));
    v = v * 10 + d;
  }
  return v;
}
}  // namespace

// Only a plus sign is removed, so "-5" fails as an invalid digit rather than as too small.
Result<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
  if (s.empty()) return fail(std::string(kEmpty));
  if (s[0] == '+') s.remove_prefix(1);
  return digits(s, max, kLarge);
}

Result<int64_t> parse_signed(std::string_view s, int64_t min, int64_t max) {
  if (s.empty()) return fail(std::string(kEmpty));
  bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  if (negative) {
    // Adding 1 before negating avoids overflow, since the lowest int64_t has no positive
    // counterpart. For min -128 this gives 127 + 1 = 128.
    uint64_t magnitude = TROV_TRY(digits(s, static_cast<uint64_t>(-(min + 1)) + 1, kSmall));
    // Unsigned subtraction wraps, and the cast turns the result into the negative value, including
    // the lowest int64_t.
    return static_cast<int64_t>(0 - magnitude);
  }
  return static_cast<int64_t>(TROV_TRY(digits(s, static_cast<uint64_t>(max), kLarge)));
}

Result<bool> parse_bool(std::string_view s) {
  if (s == "true") return true;
  if (s == "false") return false;
  return fail("provided string was not `true` or `false`");
}
}  // namespace text

// ---------------------------------------------------------------- ids

Result<void> Codec<Hash>::read(Reader& r, Hash& v) {
  std::string_view s = TROV_TRY(r.read_str());
  auto h = hash::parse_hex(s);
  // Left without a place, unlike the Uuid reader's error, so the enclosing container places it.
  if (!h) return fail(h.error().display());
  v = *h;
  return {};
}

void Codec<Hash>::write(Writer& w, const Hash& v) {
  // Hex digits need no escaping: the quoted text goes in as it stands (a
  // record of a whole tree holds some hundred thousand ids).
  std::array<char, 66> quoted;
  quoted.front() = quoted.back() = '"';
  const auto digits = hash::hex_digits(v);
  // The digits must fill exactly the 64 bytes between the quotes: the array is not initialised, so
  // fewer would leave stray bytes in the output, and more would overrun it.
  std::memcpy(quoted.data() + 1, digits.data(), digits.size());
  w.raw(std::string_view(quoted.data(), quoted.size()));
}

Result<void> Codec<Hash>::read_text(std::string_view s, Hash& v) {
  auto h = hash::parse_hex(s);
  if (!h) return fail(h.error().display());
  v = *h;
  return {};
}

Result<void> Codec<Uuid>::read_text(std::string_view s, Uuid& v) {
  auto u = Uuid::parse(s);
  if (!u) return fail("UUID parsing failed: " + u.error());
  v = *u;
  return {};
}

Result<void> Codec<Uuid>::read(Reader& r, Uuid& v) {
  std::string_view s = TROV_TRY(r.read_str("a formatted UUID string"));
  auto u = Uuid::parse(s);
  // Placed here, just after the string that was read, rather than where the container closes.
  if (!u) return std::unexpected(r.error("UUID parsing failed: " + u.error()));
  v = *u;
  return {};
}

void Codec<Uuid>::write(Writer& w, const Uuid& v) { w.string(v.to_string()); }

// The map codec calls this before reading the colon, and its end_container places the error. The
// key is not added to the error path.
Result<Uuid> KeyCodec<Uuid>::read(std::string_view k) {
  auto u = Uuid::parse(k);
  if (!u) return fail("UUID parsing failed: " + u.error());
  return *u;
}

}  // namespace trov::json

namespace trov::hash {
// A bad id comes back without a place, because json::read adds none.
json::Result<Hash> deserialize_hex_str(json::Reader& r) { return json::read<Hash>(r); }
json::Result<Hash> deserialize_hex_slice(json::Reader& r) { return json::read<Hash>(r); }
}  // namespace trov::hash
