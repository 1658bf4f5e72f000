#pragma once

// The streaming JSON writer: appends one document to a string, compact
// (no whitespace) or pretty (2-space indent, "key": value), with the pinned
// escape set of core/json.h.
//
//   std::string out;
//   json::Writer w(out);
//   w.begin_object(); w.key("path"); w.string("a"); w.key("old"); w.null(); w.end_object();
//
// The caller keeps the structure well formed (a key before each member value).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace trov::json {

class Writer {
 public:
  explicit Writer(std::string& out, Style style = {}) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void i64(int64_t v);
  void u64(uint64_t v);
  void f64(double v);  // non-finite: null
  void string(std::string_view s);
  // A held value; its objects in member order, or key-sorted with Style::sort_keys.
  void value(const Value& v);
  // A value this writer wrote before in the same style, put in as those
  // bytes: a long text that goes into several documents is written once.
  // Only compact text nests unchanged: in pretty style the value would keep
  // the indent it was written at.
  void raw(std::string_view json);

  const Style& style() const { return style_; }

 private:
  void before_value();
  std::string& out_;
  Style style_;
  // One entry per open container: whether it has an element yet.
  std::vector<bool> open_;
  bool after_key_ = false;
};

}  // namespace trov::json
