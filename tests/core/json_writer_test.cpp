/*
 * Checks the text the writer produces, from single strings and floats up to whole documents.
 * write_string() and Writer append to a string owned by the caller, while to_string() renders a
 * Value in a given Style. Some inputs come from parse(), so those checks also rely on the reader
 * keeping the order of keys.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/json.h"

namespace trov::json {
namespace {

TEST(JsonWriter, PinnedEscapes) {
  static const char raw[] = "q\" b\\ /\b\f\n\r\t\x01\x1f\x7f \xc3\xa9 \xf0\x9f\x98\x80 \0.";
  // The explicit length keeps the zero byte inside raw and drops only the terminator; building
  // from the pointer alone would stop at that zero.
  const std::string text(raw, sizeof raw - 1);
  std::string out;
  write_string(out, text);
  EXPECT_EQ(out, "\"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9 \xf0\x9f\x98\x80 \\u0000.\"");
  // What the writer escapes reads back as the same text.
  auto back = parse(out);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back->as_string(), text);
}

// Plain text is copied in runs; a byte that needs escaping, or a non-ASCII
// byte, at any place within or across those runs is written as before.
TEST(JsonWriter, EscapesAtEveryPlaceOfALongString) {
  struct Case {
    char byte;
    std::string_view written;
  };
  // Besides the bytes that need escapes, the rows hold their neighbours, such as ! and # around
  // the quote, and bytes that differ from them only in the top bit: a2 is the quote 22 plus 80, dc
  // the backslash 5c plus 80. These must be copied as they are, even where they are not valid
  // UTF-8.
  const Case cases[] = {
      {'"', "\\\""},  {'\\', "\\\\"}, {'\n', "\\n"},       {'\0', "\\u0000"}, {'\x1f', "\\u001f"},
      {' ', " "},      {'\x7f', "\x7f"},  {'\x80', "\x80"},    {'\xa2', "\xa2"},    {'\xdc', "\xdc"},
      {'\xff', "\xff"}, {'!', "!"},       {'#', "#"},          {'[', "["},          {']', "]"},
      {'\x9f', "\x9f"}, {'\xa0', "\xa0"},
  };
  for (const auto& c : cases)
    for (size_t at = 0; at < 20; ++at) {
      std::string text(19, 'a');
      text.insert(at, 1, c.byte);
      // The leading x shows that write_string() appends and leaves earlier output alone.
      std::string out = "x";
      write_string(out, text);
      EXPECT_EQ(out, "x\"" + text.substr(0, at) + std::string(c.written) + text.substr(at + 1) + "\"")
          << int(static_cast<unsigned char>(c.byte)) << " at " << at;
    }
  // Several escapes in one run of eight bytes, and nothing but escapes.
  std::string out;
  // The literal is split because \x01d would be read as one hex escape.
  write_string(out, "ab\"\tc\\\x01" "d");
  EXPECT_EQ(out, "\"ab\\\"\\tc\\\\\\u0001d\"");
  out.clear();
  write_string(out, std::string(9, '"'));
  std::string quotes;
  for (int i = 0; i < 9; ++i) quotes += "\\\"";
  EXPECT_EQ(out, "\"" + quotes + "\"");
}

TEST(JsonWriter, Floats) {
  struct Case {
    double v;
    std::string_view text;
  };
  // Whole numbers keep a .0, so they read back as floats. 1e15 is still written out in full, 1e16
  // takes an exponent.
  const Case cases[] = {
      {1.5, "1.5"},       {5.0, "5.0"},         {-0.0, "-0.0"},  {0.0, "0.0"},
      {1e20, "1e20"},     {1e16, "1e16"},       {1e15, "1000000000000000.0"},
      {0.1, "0.1"},       {1.2e-7, "1.2e-7"},   {0.0001, "0.0001"}, {1.5e300, "1.5e300"},
      {-2.25, "-2.25"},   {123456.789, "123456.789"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.v), c.text) << c.v;
  std::string out;
  Writer w(out);
  w.begin_array();
  // JSON has no spelling for NaN or infinity, so both become null.
  w.f64(NAN);
  w.f64(INFINITY);
  w.end_array();
  EXPECT_EQ(out, "[null,null]");
}

TEST(JsonWriter, CompactPrettyAndSortedForms) {
  auto v = parse(R"({"z":[1,{"b":null,"a":true}],"a":{},"m":[],"s":"x","n":-3,"f":2.5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v), R"({"z":[1,{"b":null,"a":true}],"a":{},"m":[],"s":"x","n":-3,"f":2.5})");
  EXPECT_EQ(to_string(*v, Style{.pretty = true}),
            "{\n"
            "  \"z\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": null,\n"
            "      \"a\": true\n"
            "    }\n"
            "  ],\n"
            "  \"a\": {},\n"
            "  \"m\": [],\n"
            "  \"s\": \"x\",\n"
            "  \"n\": -3,\n"
            "  \"f\": 2.5\n"
            "}");
  // Sorting reaches the object inside the list too, but list elements keep their order.
  EXPECT_EQ(to_string(*v, Style{.sort_keys = true}), R"({"a":{},"f":2.5,"m":[],"n":-3,"s":"x","z":[1,{"a":true,"b":null}]})");
  // Keys sort by their bytes: upper case before lower, shorter prefix first.
  auto k = parse(R"({"b":1,"B":2,"bb":3,"\u00e9":4})");
  // The last key is the bytes c3 a9, which sort after ASCII only when compared as unsigned.
  EXPECT_EQ(to_string(*k, Style{.sort_keys = true}), "{\"B\":2,\"b\":1,\"bb\":3,\"\xc3\xa9\":4}");
}

TEST(JsonWriter, StreamingWriterAndValues) {
  std::string out;
  Writer w(out, Style{.pretty = true});
  w.begin_object();
  w.key("id");
  w.u64(18446744073709551615ull);
  w.key("min");
  w.i64(INT64_MIN);
  w.key("list");
  w.begin_array();
  w.string("a");
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, "{\n  \"id\": 18446744073709551615,\n  \"min\": -9223372036854775808,\n  \"list\": [\n    \"a\"\n  ]\n}");

  Value obj;
  // Setting b again replaces its value but keeps its place ahead of a.
  obj.set("b", 1).set("a", "x").set("b", Value::array());
  obj.set("c", Value()).find("c");
  EXPECT_EQ(to_string(obj), R"({"b":[],"a":"x","c":null})");
  Value copy = obj;
  copy.set("a", false);
  EXPECT_EQ(*obj.find("a")->as_string(), "x");  // copies do not share edits
  EXPECT_EQ(Value(5), Value(uint64_t{5}));
  EXPECT_NE(Value(-1), Value(uint64_t{1}));
}

}  // namespace
}  // namespace trov::json
