/*
 * Pins down which JSON documents the reader accepts, what values they become, and the wording and
 * position of its errors. The first tests go through parse(), which gives a whole document as a
 * Value or an error. Later ones drive a Reader by hand with skip_value() or a typed read, then
 * call finish() where the rest of the input matters too. Input::Bytes adds a UTF-8 check of the
 * strings read, which Input::Text leaves out.
 */
#include "core/json_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"

namespace trov::json {
namespace {

// Folds both outcomes into one string, so rows that pass and rows that fail share one comparison;
// "ok" cannot be taken for an error, as those end in a position.
std::string parse_error(std::string_view text, Input flavour = Input::Text) {
  auto v = parse(text, flavour);
  if (v) return "ok";
  return v.error().display();
}

struct Case {
  std::string_view input;
  std::string_view error;
};

TEST(JsonReader, SyntaxErrorsWithPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.input), c.error) << c.input;
}

TEST(JsonReader, AcceptsWhitespaceAndNumbersAndEscapes) {
  auto v = parse(" \t\r\n{\"a\" : [1, -2, 1.5, -0, 18446744073709551615, 1e2], \"b\": \"\\u00e9\\ud83d\\ude00\\n\"} \n");
  ASSERT_TRUE(v) << v.error().display();
  const Array& a = *v->find("a")->as_array();
  EXPECT_EQ(a[0].kind(), Value::Kind::UInt);
  EXPECT_EQ(a[1].kind(), Value::Kind::Int);
  EXPECT_EQ(a[2].kind(), Value::Kind::Float);
  EXPECT_EQ(a[3].kind(), Value::Kind::Float);  // -0 is not an integer
  EXPECT_EQ(*a[4].as_u64(), UINT64_MAX);
  EXPECT_EQ(*a[5].as_f64(), 100.0);
  EXPECT_EQ(*v->find("b")->as_string(), "\xc3\xa9\xf0\x9f\x98\x80\n");
  // Integers past u64 become floats.
  auto big = parse("123456789012345678901234567890");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->kind(), Value::Kind::Float);
}

// A repeated key overwrites the value in the slot of its first appearance: z stays ahead of a, but
// holds 3.
TEST(JsonReader, ObjectsKeepOrderAndLaterDuplicateWins) {
  auto v = parse(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(v);
  const Object& o = *v->as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].key, "z");
  EXPECT_EQ(*o[0].value.as_u64(), 3u);
  EXPECT_EQ(o[1].key, "a");
}

// Large objects look keys up by index rather than by a scan; the rule stays
// the same on both sides of that switch.
TEST(JsonReader, LargeObjectsKeepTheDuplicateRule) {
  // The same keys go into the text and, through set(), into expected, so parsing and building by
  // hand must agree on duplicates. The repeats hit k0, k3 and so on up to k57 twice each: i = 60
  // and i = 80 both give k = 0.
  std::string text = "{";
  Value expected;
  for (int i = 0; i < 100; ++i) {
    // Keys 0..59, then 40 repeats of earlier keys, early and late ones.
    int k = i < 60 ? i : (i - 60) * 3 % 60;
    text += (i ? "," : "") + fmt::format(R"("k{}":{})", k, i);
    expected.set(fmt::format("k{}", k), Value(i));
  }
  text += "}";
  auto v = parse(text);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(*v, expected);
  EXPECT_EQ(v->as_object()->size(), 60u);
  EXPECT_EQ(v->as_object()->front().key, "k0");
  EXPECT_EQ(*v->find("k0")->as_u64(), 80u);  // repeated at 60 and at 80
}

TEST(JsonReader, ByteFlavourChecksUtf8OfStringsItReads) {
  // Byte 3 is the bad one, yet the error names byte 4, the closing quote. Keys, as in the next
  // check, follow the same rule.
  EXPECT_EQ(parse_error("\"a\xff\"", Input::Bytes), "invalid unicode code point at line 1 column 4");
  EXPECT_EQ(parse_error("{\"k\xc3\":1}", Input::Bytes), "invalid unicode code point at line 1 column 5");
  EXPECT_EQ(parse_error("\"a\xff\"", Input::Text), "ok");
  EXPECT_EQ(parse_error("\"\xc3\xa9\"", Input::Bytes), "ok");
  // Overlong forms and encoded surrogates are not UTF-8.
  EXPECT_NE(parse_error("\"\xc0\xaf\"", Input::Bytes), "ok");
  EXPECT_NE(parse_error("\"\xed\xa0\x80\"", Input::Bytes), "ok");
}

// Strings are scanned in runs of plain bytes; what a string reads as, and
// where reading one fails, do not depend on where its special bytes fall.
TEST(JsonReader, StringsReadTheSameWhereverTheirSpecialBytesFall) {
  // The prefix keeps an error from passing for string content. The document must hold a string,
  // since the result of as_string() is dereferenced.
  auto read = [](std::string_view doc, Input flavour) -> std::string {
    auto v = parse(doc, flavour);
    if (!v) return "error: " + v.error().display();
    return *v->as_string();
  };
  const std::string plain(19, 'a');
  for (size_t at = 0; at <= plain.size(); ++at) {
    const std::string before = plain.substr(0, at), after = plain.substr(at);
    // col is the column of the special byte: one for the opening quote, at for the plain bytes,
    // one for itself, so at = 5 gives 7.
    const std::string col = std::to_string(at + 2), end = std::to_string(plain.size() + 3);
    for (Input flavour : {Input::Text, Input::Bytes}) {
      EXPECT_EQ(read("\"" + before + "\\n" + after + "\"", flavour), before + "\n" + after) << at;
      EXPECT_EQ(read("\"" + before + "\\\"" + after + "\"", flavour), before + "\"" + after) << at;
      EXPECT_EQ(read("\"" + before + "\\u00e9" + after + "\"", flavour), before + "\xc3\xa9" + after) << at;
      EXPECT_EQ(read("\"" + before + "\xc3\xa9" + after + "\"", flavour), before + "\xc3\xa9" + after) << at;
      EXPECT_EQ(read("\"" + before + "\x01" + after + "\"", flavour),
                "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + col)
          << at;
      EXPECT_EQ(read("\"" + before + "\x7f" + after + "\"", flavour), before + "\x7f" + after) << at;
      // A backslash escaping the closing quote leaves the string open.
      EXPECT_EQ(read("\"" + before + "\\\"", flavour),
                "error: EOF while parsing a string at line 1 column " + std::to_string(at + 3))
          << at;
      // Here the backslashes pair up, so the quote does close the string; a scan that looked only
      // at the byte before the quote would read on.
      EXPECT_EQ(read("\"" + before + "\\\\\"", flavour), before + "\\") << at;
    }
    // Invalid UTF-8 anywhere in a string, also in the bytes just before the
    // closing quote or an escape, is refused once the string has closed.
    EXPECT_EQ(read("\"" + before + "\xff" + after + "\"", Input::Bytes),
              "error: invalid unicode code point at line 1 column " + std::to_string(plain.size() + 3))
        << at;
    EXPECT_EQ(read("\"" + before + "\xff\"", Input::Bytes),
              "error: invalid unicode code point at line 1 column " + std::to_string(at + 3))
        << at;
    // The opening quote, 19 plain bytes, the bad byte, two bytes of escape and the closing quote
    // make 24, wherever the bad byte stands.
    EXPECT_EQ(read("\"" + before + "\xff\\n" + after + "\"", Input::Bytes),
              "error: invalid unicode code point at line 1 column " + std::to_string(plain.size() + 5))
        << at;
    EXPECT_EQ(read("\"" + before + "\xff" + after + "\"", Input::Text), before + "\xff" + after) << at;
    // Skipping walks the same strings to the same end.
    const std::string list = "[\"" + before + "\\\"" + after + "\\\\\",1]";
    // The string holds an escaped quote and ends in an escaped backslash. Misreading the first
    // would end it early, misreading the second would swallow the ,1] after it.
    Reader r(list, Input::Text);
    ASSERT_TRUE(r.skip_value()) << at;
    EXPECT_TRUE(r.finish()) << at;
  }
  // Raw bytes and escapes are checked as the text they make together: a lead
  // byte is not completed by an escape.
  EXPECT_EQ(read("\"\xc3\\u00a9\"", Input::Bytes), "error: invalid unicode code point at line 1 column 9");
  // The escape alone yields c3 a9, so the raw a9 is a continuation byte without a lead. Above, the
  // escape yields c2 a9, which cannot follow c3.
  EXPECT_EQ(read("\"\\u00e9\xa9\"", Input::Bytes), "error: invalid unicode code point at line 1 column 9");
}

TEST(JsonReader, NestingLimit) {
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_EQ(parse_error(ok), "ok");
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  std::string objs;
  // Each level is 5 bytes, so 127 accepted levels take 635 and the 128th brace is byte 636. It is
  // refused there, before the missing end is noticed.
  for (int i = 0; i < 128; ++i) objs += "{\"a\":";
  EXPECT_EQ(parse_error(objs), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, SkipWalksDeepValuesWithoutLimit) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  // parse() would refuse this text at level 128. A skip that called itself once per level would
  // risk running out of stack here.
  Reader r(deep, Input::Text);
  ASSERT_TRUE(r.skip_value());
  EXPECT_TRUE(r.finish());

  // Skipping still checks syntax, but a trailing comma is reported as the thing missing after it:
  // a value in a list, a key in an object.
  const Case cases[] = {
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[\"a\\q\"]", "invalid escape at line 1 column 5"},
      {"[[[", "EOF while parsing a list at line 1 column 3"},
  };
  for (const auto& c : cases) {
    Reader s(c.input, Input::Text);
    auto res = s.skip_value();
    ASSERT_FALSE(res) << c.input;
    EXPECT_EQ(res.error().display(), c.error) << c.input;
  }
  // Skipped strings are not checked for UTF-8.
  Reader b("[\"\xff\"]", Input::Bytes);
  EXPECT_TRUE(b.skip_value());
}

TEST(JsonReader, TypedValuesAndTheirMessages) {
  auto str = [](std::string_view in) {
    Reader r(in, Input::Text);
    auto v = r.read_str();
    return v ? std::string(*v) : v.error().display();
  };
  EXPECT_EQ(str("\"x\""), "x");
  EXPECT_EQ(str("null"), "invalid type: null, expected a string at line 1 column 4");
  EXPECT_EQ(str("5"), "invalid type: integer `5`, expected a string at line 1 column 1");
  EXPECT_EQ(str("-5"), "invalid type: integer `-5`, expected a string at line 1 column 2");
  EXPECT_EQ(str("2.50"), "invalid type: floating point `2.5`, expected a string at line 1 column 4");
  EXPECT_EQ(str("true"), "invalid type: boolean `true`, expected a string at line 1 column 4");
  // A scalar is consumed before its type is refused, so the column is its last byte. A list or map
  // is refused with its bracket unread: column 1 here is the leading space, and {} gives 0.
  EXPECT_EQ(str(" [1]"), "invalid type: sequence, expected a string at line 1 column 1");
  EXPECT_EQ(str("{}"), "invalid type: map, expected a string at line 1 column 0");

  auto i64 = [](std::string_view in) {
    Reader r(in, Input::Text);
    auto v = r.read_i64();
    return v ? std::to_string(*v) : v.error().display();
  };
  EXPECT_EQ(i64("-9223372036854775808"), "-9223372036854775808");
  // 2^63 is one past the largest i64 but still an integer, hence "invalid value" and not "invalid
  // type".
  EXPECT_EQ(i64("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(i64("1.5"), "invalid type: floating point `1.5`, expected i64 at line 1 column 3");
  EXPECT_EQ(i64("1e3"), "invalid type: floating point `1000.0`, expected i64 at line 1 column 3");
  // 2^64 does not fit u64 either, so it was read as a float and its type is refused.
  EXPECT_EQ(i64("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 20");
  EXPECT_EQ(i64("\"1\""), "invalid type: string \"1\", expected i64 at line 1 column 3");

  auto u64 = [](std::string_view in) {
    Reader r(in, Input::Text);
    auto v = r.read_u64();
    return v ? std::to_string(*v) : v.error().display();
  };
  // -1 is an integer outside the range, so its value is refused; 5.0 is a float by its spelling,
  // zero fraction or not.
  EXPECT_EQ(u64("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(u64("5.0"), "invalid type: floating point `5.0`, expected u64 at line 1 column 3");

  // The token must be whole before its type is judged: null would be an invalid type, this
  // misspelling is a syntax error at byte 4.
  Reader b("nulL", Input::Text);
  auto nb = b.read_bool();
  ASSERT_FALSE(nb);
  EXPECT_EQ(nb.error().display(), "expected ident at line 1 column 4");
}

TEST(JsonReader, UnitVariants) {
  static constexpr std::string_view names[] = {"open", "landed", "archived"};
  auto variant = [](std::string_view in, std::span<const std::string_view> ns) {
    Reader r(in, Input::Text);
    auto v = r.read_variant(ns);
    return v ? std::to_string(*v) : v.error().display();
  };
  EXPECT_EQ(variant("\"landed\"", names), "1");
  EXPECT_EQ(variant("\"Open\"", names),
            "unknown variant `Open`, expected one of `open`, `landed`, `archived` at line 1 column 6");
  // The wording follows the number of names: three are listed after "one of", two are joined by
  // "or", one stands alone.
  EXPECT_EQ(variant("\"x\"", std::span(names, 2)), "unknown variant `x`, expected `open` or `landed` at line 1 column 3");
  EXPECT_EQ(variant("\"x\"", std::span(names, 1)), "unknown variant `x`, expected `open` at line 1 column 3");
  EXPECT_EQ(variant("5", names), "expected value at line 1 column 1");
}

}  // namespace
}  // namespace trov::json
