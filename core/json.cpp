/*
 * Builds, compares and writes JSON values, and renders the errors found while reading them.
 * Strings, arrays and objects sit behind shared pointers, so copying a Value is cheap and the
 * mutable accessors clone a shared container before handing it out. Writing goes through Writer:
 * to_string walks a Value recursively, and each scalar or container start first calls
 * before_value, which settles commas and indentation from the open_ stack and the after_key_ flag.
 * Callers must therefore pair each begin with its end and follow each key with one value.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json_scan.h"
#include "core/json_writer.h"

namespace trov::json {

// ---------------------------------------------------------------- Error

std::string Error::display() const {
  if (line_ == 0) return message_;
  return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

void Error::push_key(std::string_view key) { path_.emplace_back(key); }
void Error::push_index(size_t index) { path_.push_back("[" + std::to_string(index) + "]"); }

std::string Error::path() const {
  if (path_.empty()) return ".";
  std::string s;
  // Segments were pushed innermost first, so the walk is backwards. Pushing blob, old, [2],
  // changes gives changes[2].old.blob: a dot goes before a key, but not before an index or at the
  // start.
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    if (!s.empty() && (*it)[0] != '[') s += '.';
    s += *it;
  }
  return s;
}

// ---------------------------------------------------------------- Value

Value::Value(Array a) : kind_(Kind::Array), a_(std::make_shared<Array>(std::move(a))) {}
Value::Value(Object o) : kind_(Kind::Object), o_(std::make_shared<Object>(std::move(o))) {}

std::optional<int64_t> Value::as_i64() const {
  if (kind_ == Kind::Int) return i_;
  // Non-negative integers are held as UInt, so signed callers get them here as long as they fit;
  // 2^63 and above give none.
  if (kind_ == Kind::UInt && u_ <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u_);
  return std::nullopt;
}
std::optional<uint64_t> Value::as_u64() const {
  if (kind_ == Kind::UInt) return u_;
  return std::nullopt;
}
std::optional<double> Value::as_f64() const {
  switch (kind_) {
    case Kind::Int: return static_cast<double>(i_);
    case Kind::UInt: return static_cast<double>(u_);
    case Kind::Float: return f_;
    default: return std::nullopt;
  }
}

const Array* Value::as_array() const { return kind_ == Kind::Array ? a_.get() : nullptr; }
const Object* Value::as_object() const { return kind_ == Kind::Object ? o_.get() : nullptr; }
Array* Value::as_array() {
  if (kind_ != Kind::Array) return nullptr;
  // Detaches from other copies before the caller can write. Once this value is copied again the
  // storage is shared, so fetch a new pointer before writing after a copy.
  if (a_.use_count() > 1) a_ = std::make_shared<Array>(*a_);
  return a_.get();
}
Object* Value::as_object() {
  if (kind_ != Kind::Object) return nullptr;
  if (o_.use_count() > 1) o_ = std::make_shared<Object>(*o_);
  return o_.get();
}

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (const auto& m : *o_)
    if (m.key == key) return &m.value;
  return nullptr;
}

Value& Value::set(std::string_view key, Value v) {
  if (kind_ == Kind::Null) *this = Value(Object{});
  // The value must be an object by now: for other kinds as_object gives nullptr, which is
  // dereferenced below.
  Object* o = as_object();
  for (auto& m : *o)
    if (m.key == key) {
      m.value = std::move(v);
      return *this;
    }
  o->push_back(Member{std::string(key), std::move(v)});
  return *this;
}

Value& Value::push(Value v) {
  if (kind_ == Kind::Null) *this = Value(Array{});
  as_array()->push_back(std::move(v));
  return *this;
}

bool Value::operator==(const Value& o) const {
  if (is_integer() && o.is_integer()) {
    if (kind_ == o.kind_) return kind_ == Kind::Int ? i_ == o.i_ : u_ == o.u_;
    return false;  // a negative Int never equals a UInt
  }
  // An integer and a float are of different kinds, so 1 and 1.0 are unequal.
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return b_ == o.b_;
    case Kind::Float: return f_ == o.f_;
    case Kind::String: return *s_ == *o.s_;
    case Kind::Array: return *a_ == *o.a_;
    case Kind::Object: return *o_ == *o.o_;
    default: return false;
  }
}

// ---------------------------------------------------------------- writing

void write_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  for (;;) {
    unsigned char high = 0;
    // The run needs no escaping and is copied in one go; the byte that stopped it is handled
    // below. The writer has no use for high.
    size_t run = scan::plain_run(p + i, n - i, high);
    out.append(p + i, run);
    i += run;
    if (i == n) break;
    auto c = static_cast<unsigned char>(p[i++]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(u, sizeof u);
      }
    }
  }
  out += '"';
}

std::string format_float(double d) {
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // Splits the shortest form into digits and exponent, to lay it out anew. 1.5 arrives as 1.5e+00:
  // digits 15, e 0, k -1, kk 1.
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int e = 0;
  // from_chars takes no leading plus sign, so it is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), e);
  const int len = static_cast<int>(digits.size());
  const int k = e - (len - 1);  // value = digits * 10^k
  const int kk = len + k;       // place of the decimal point
  // The layout depends on where the point falls. 5 has k 0 and kk 1 and gives 5.0; 0.00012 has
  // digits 12 and kk -3, so three zeros follow the point; 1e20 has kk 21, beyond 16, and keeps its
  // exponent.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {
void indent(std::string& out, size_t depth) { out.append(depth * 2, ' '); }
}  // namespace

void Writer::before_value() {
  // key has already written the comma and indentation, so its value follows on the same line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  // The top of open_ turns true once the container holds an item, so a comma goes before each
  // later one.
  if (open_.back()) out_ += ',';
  open_.back() = true;
  if (style_.pretty) {
    out_ += '\n';
    indent(out_, open_.size());
  }
}

void Writer::key(std::string_view k) {
  if (!open_.empty()) {
    if (open_.back()) out_ += ',';
    open_.back() = true;
    if (style_.pretty) {
      out_ += '\n';
      indent(out_, open_.size());
    }
  }
  write_string(out_, k);
  out_ += style_.pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  open_.push_back(false);
}
void Writer::begin_array() {
  before_value();
  out_ += '[';
  open_.push_back(false);
}
void Writer::end_object() {
  // An empty container closes on the same line, as {} or [], even in the pretty style.
  bool had = open_.back();
  open_.pop_back();
  if (style_.pretty && had) {
    out_ += '\n';
    indent(out_, open_.size());
  }
  out_ += '}';
}
void Writer::end_array() {
  bool had = open_.back();
  open_.pop_back();
  if (style_.pretty && had) {
    out_ += '\n';
    indent(out_, open_.size());
  }
  out_ += ']';
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}
void Writer::i64(int64_t v) {
  before_value();
  out_ += std::to_string(v);
}
void Writer::u64(uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}
void Writer::f64(double v) {
  before_value();
  out_ += std::isfinite(v) ? format_float(v) : std::string("null");
}
void Writer::string(std::string_view s) {
  before_value();
  write_string(out_, s);
}
void Writer::raw(std::string_view json) {
  // The text is not checked: it must be exactly one JSON value, or the commas around it no longer
  // fit.
  before_value();
  out_ += json;
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: null(); return;
    case Value::Kind::Bool: boolean(*v.as_bool()); return;
    case Value::Kind::Int: i64(*v.as_i64()); return;
    case Value::Kind::UInt: u64(*v.as_u64()); return;
    case Value::Kind::Float: f64(*v.as_f64()); return;
    case Value::Kind::String: string(*v.as_string()); return;
    case Value::Kind::Array:
      begin_array();
      for (const auto& e : *v.as_array()) value(e);
      end_array();
      return;
    case Value::Kind::Object: {
      begin_object();
      const Object& o = *v.as_object();
      if (style_.sort_keys) {
        // Sorting pointers leaves the value's own member order alone and copies no members. Nested
        // objects come through here too, so each level is sorted.
        std::vector<const Member*> ms;
        ms.reserve(o.size());
        for (const auto& m : o) ms.push_back(&m);
        std::stable_sort(ms.begin(), ms.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
        for (const Member* m : ms) {
          key(m->key);
          value(m->value);
        }
      } else {
        for (const auto& m : o) {
          key(m.key);
          value(m.value);
        }
      }
      end_object();
      return;
    }
  }
}

std::string to_string(const Value& v, Style style) {
  std::string out;
  Writer w(out, style);
  w.value(v);
  return out;
}

}  // namespace trov::json
