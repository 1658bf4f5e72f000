/*
 * Checks how C++ structs are read from and written to JSON through field descriptions. A
 * json_record() overload describes each local struct, json::from_str applies such a description to
 * text, and json::to_json writes the value back. Sample and Pos are set up here for field options,
 * enums, maps and tuples, while FileRef, FileChange and Conflict show the forms of the shared
 * records. Errors are compared by message and position, and for Sample also by the path to the
 * failing value.
 */
#include "core/json_record.h"

#include <gtest/gtest.h>

#include <map>

#include "core/error.h"
#include "core/file_change_json.h"

namespace trov {
namespace {

// A record that uses the codecs the shared records do not.
enum class Colour { Red, Green, Blue };
// The names stand in the order of the enumerators, so "blue" at index 2 is Colour::Blue; change
// both lists together. The array is static because the returned span does not own it.
std::span<const std::string_view> json_enum_names(std::type_identity<Colour>) {
  static constexpr std::string_view names[] = {"red", "green", "blue"};
  return names;
}

struct Pos {
  Hash change;
  uint64_t offset = 0;
};
// The parameter only selects the overload for Pos. A tuple record is written as an array, so the
// order of the fields here is the order of its elements: change, then offset.
const json::RecordDesc& json_record(std::type_identity<Pos>) {
  static const auto d = json::tuple_record("Pos", {
      json::field<&Pos::change>("change"),
      json::field<&Pos::offset>("offset"),
  });
  return d;
}

struct Sample {
  uint32_t version = 0;
  Colour colour = Colour::Red;
  std::vector<Pos> at;
  std::map<Uuid, std::vector<FileChange>> snapshots;
  std::optional<std::string> note;
  json::Value meta;
};
// "v" is a second name accepted for version when reading; writing uses "version", and giving both
// counts as a duplicate. Only version is Required, so {} fails on it. The omit options drop at,
// snapshots and meta from the output when they hold nothing, whereas an unset note is written as
// null.
const json::RecordDesc& json_record(std::type_identity<Sample>) {
  static const auto d = json::record("Sample", {
      json::field<&Sample::version>("version", json::Required, json::Always, "v"),
      json::field<&Sample::colour>("colour", json::Default),
      json::field<&Sample::at>("at", json::Default, json::OmitEmpty),
      json::field<&Sample::snapshots>("snapshots", json::Default, json::OmitEmpty),
      json::field<&Sample::note>("note", json::Optional),
      json::field<&Sample::meta>("meta", json::Default, json::OmitNone),
  });
  return d;
}

template <class T>
std::string err(std::string_view text) {
  auto r = json::from_str<T>(text);
  if (r) return "ok";
  return r.error().display();
}

const std::string H64(64, 'a');

TEST(JsonRecord, ObjectFormRules) {
  // The rows are joined from temporary strings, so the members own their text; views would dangle.
  struct Case {
    std::string input;
    std::string error;
  };
  // With its quotes h is 66 bytes, so {"blob": and h end at column 74 and a repeated "blob" key
  // ends at 81. In the list form four elements end at 84 and the comma at 85, so a fifth element
  // or a closing bracket is refused at 86.
  const std::string h = "\"" + H64 + "\"";
  const Case cases[] = {
      {"{}", "missing field `blob` at line 1 column 2"},
      {"{\"exec\":true,\"x\":1}", "missing field `blob` at line 1 column 19"},
      // The duplicate is reported before its (bad) value is read.
      {"{\"blob\":" + h + ",\"blob\":5}", "duplicate field `blob` at line 1 column 81"},
      {"{\"exec\":null,\"blob\":" + h + "}", "invalid type: null, expected a boolean at line 1 column 12"},
      {"{\"blob\":" + h + ",\"exec\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 83"},
      {"{\"blob\":" + h + " \"exec\":true}", "expected `,` or `}` at line 1 column 76"},
      {"[" + h + ",false,false,null,1]", "trailing characters at line 1 column 86"},
      {"[" + h + ",false,false,null,]", "trailing comma at line 1 column 86"},
      {"[]", "invalid length 0, expected struct FileRef with 4 elements at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected struct FileRef at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct FileRef at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"blob\":" + h + "} x", "trailing characters at line 1 column 77"},
  };
  for (const auto& c : cases) EXPECT_EQ(err<FileRef>(c.input), c.error) << c.input;
}

TEST(JsonRecord, UnknownKeysAreSkippedAtAnyDepthAndEscapedKeysMatch) {
  std::string deep = std::string(200, '[') + std::string(200, ']');
  auto r = json::from_str<FileRef>("{\"x\":" + deep + ",\"x\":1,\"bl\\u006fb\":\"" + H64 + "\"}");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(hash::to_hex(r->blob), H64);
  // A key differing in letter case is another key.
  EXPECT_EQ(err<FileRef>("{\"Blob\":\"" + H64 + "\"}"), "missing field `blob` at line 1 column 75");
}

TEST(JsonRecord, NestingLimitCountsRecordsListsAndHeldValues) {
  // The record is the first level, the held value's arrays the next ones.
  std::string ok = "{\"version\":1,\"note\":null,\"meta\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(err<Sample>(ok), "ok");
  // The text before the brackets is 20 bytes, so the 127th bracket is byte 147; with the record as
  // level one it opens level 128.
  std::string doc = "{\"version\":1,\"meta\":" + std::string(127, '[');
  EXPECT_EQ(err<Sample>(doc), "recursion limit exceeded at line 1 column 147");
}

TEST(JsonRecord, IdsAndUuids) {
  // The digits are judged before the length: 63 of them are an odd number, 62 decode to 31 bytes
  // and only then prove too short. The column is one past the closing quote, 74 here.
  EXPECT_EQ(err<FileRef>("{\"blob\":\"" + std::string(63, 'a') + "\"}"),
            "invalid hash \"" + std::string(63, 'a') + "\": Odd number of digits at line 1 column 74");
  EXPECT_EQ(err<FileRef>("{\"blob\":\"" + std::string(62, 'a') + "\"}"),
            "hash must be 32 bytes, got 31 at line 1 column 73");
  EXPECT_EQ(err<FileRef>("{\"blob\":\"zz\"}"), "invalid hash \"zz\": Invalid character 'z' at position 0 at line 1 column 13");
  // Upper case digits are accepted.
  auto up = json::from_str<FileRef>("{\"blob\":\"" + std::string(64, 'A') + "\"}");
  ASSERT_TRUE(up);
  EXPECT_EQ(hash::to_hex(up->blob), H64);

  auto u = Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(Uuid::parse("67e5504410b1426f9247bb680e5fe0c8")->to_string(), u->to_string());
  EXPECT_EQ(Uuid::parse("{67e55044-10b1-426f-9247-bb680e5fe0c8}")->to_string(), u->to_string());
  EXPECT_EQ(Uuid::parse("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8")->to_string(), u->to_string());
  EXPECT_FALSE(Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c"));
  EXPECT_FALSE(Uuid::parse("67e55044x10b1-426f-9247-bb680e5fe0c8"));
  Uuid a = Uuid::new_v4(), b = Uuid::new_v4();
  EXPECT_NE(a, b);
  // Eight digits, a hyphen, four digits and a hyphen come first, so index 14 is the version digit.
  // The top two bits of byte 8 hold the variant, binary 10.
  EXPECT_EQ(a.to_string()[14], '4');
  EXPECT_EQ(a.bytes[8] & 0xc0, 0x80);
}

TEST(JsonRecord, FieldKindsEnumsMapsTuplesAndPaths) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  auto s = json::from_str<Sample>("{\"v\":7,\"colour\":\"blue\",\"at\":[[\"" + H64 + "\",3]],\"snapshots\":{\"" + id +
                                  "\":[{\"path\":\"a\"}]},\"note\":null}");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->version, 7u);
  EXPECT_EQ(s->colour, Colour::Blue);
  ASSERT_EQ(s->at.size(), 1u);
  EXPECT_EQ(s->at[0].offset, 3u);
  ASSERT_EQ(s->snapshots.size(), 1u);
  EXPECT_EQ(s->snapshots.begin()->second[0].path, "a");
  EXPECT_FALSE(s->note);
  // The output is not the input again: v becomes version, and the absent old and new of the file
  // change appear as null.
  EXPECT_EQ(json::to_json(*s), "{\"version\":7,\"colour\":\"blue\",\"at\":[[\"" + H64 +
                                   "\",3]],\"snapshots\":{\"" + id +
                                   "\":[{\"path\":\"a\",\"old\":null,\"new\":null}]},\"note\":null}");

  struct Case {
    std::string input;
    std::string error;
    std::string path;
  };
  // The path names the value being read when the error arose, and "." stands for the record
  // itself. A bad map key is reported at the map, as no entry exists yet. For [1] the length is 4
  // because colour, at and snapshots fall back to defaults, and note, at index 4, is the first
  // element that may not be absent.
  const Case cases[] = {
      {"{\"version\":1,\"v\":2}", "duplicate field `version` at line 1 column 16", "."},
      {"{\"version\":5000000000}", "invalid value: integer `5000000000`, expected u32 at line 1 column 21", "version"},
      {"{\"version\":1,\"colour\":\"pink\"}",
       "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 28", "colour"},
      {"{\"version\":1,\"at\":[[\"" + H64 + "\"]]}",
       "invalid length 1, expected tuple struct Pos with 2 elements at line 1 column 87", "at[0]"},
      {"{\"version\":1,\"at\":[{\"change\":1}]}", "invalid type: map, expected tuple struct Pos at line 1 column 19",
       "at[0]"},
      {"{\"version\":1,\"snapshots\":{\"nope\":[]}}", "UUID parsing failed: invalid length: expected 32 hex digits or 36 characters with hyphens, found 4 at line 1 column 32", "snapshots"},
      {"{\"version\":1,\"snapshots\":{\"" + id + "\":[{\"path\":\"a\"},{\"path\":3}]}}",
       "invalid type: integer `3`, expected a string at line 1 column 88", "snapshots." + id + "[1].path"},
      {"{\"version\":1,\"snapshots\":null}", "invalid type: null, expected a map at line 1 column 29", "snapshots"},
      {"[1]", "invalid length 4, expected struct Sample with 6 elements at line 1 column 3", "."},
      {"{}", "missing field `version` at line 1 column 2", "."},
  };
  for (const auto& c : cases) {
    auto r = json::from_str<Sample>(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().display(), c.error) << c.input;
    EXPECT_EQ(r.error().path(), c.path) << c.input;
  }
}

TEST(JsonRecord, ChangeContentForms) {
  FileChange c;
  c.path = "a/b";
  auto text = file_change_json(c);
  // An absent old or new is still written as null, while an empty renamed_from or ops is left out.
  EXPECT_EQ(text, "{\"path\":\"a/b\",\"old\":null,\"new\":null}");
  auto back = json::from_str<FileChange>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);

  Hash h = *hash::parse_hex(H64);
  EXPECT_EQ(file_ref_json(FileRef{h}), "{\"blob\":\"" + H64 + "\"}");
  FileRef full{h, true, true, h};
  EXPECT_EQ(file_ref_json(full),
            "{\"blob\":\"" + H64 + "\",\"exec\":true,\"link\":true,\"graph\":\"" + H64 + "\"}");

  FileChange d{"n", FileRef{h}, std::nullopt, "o", {h}};
  auto dt = file_change_json(d);
  EXPECT_EQ(dt, "{\"path\":\"n\",\"old\":{\"blob\":\"" + H64 + "\"},\"new\":null,\"renamed_from\":\"o\",\"ops\":[\"" +
                    H64 + "\"]}");
  EXPECT_EQ(*json::from_str<FileChange>(dt), d);
  EXPECT_EQ(json::to_json(d, json::Style{.pretty = true}),
            "{\n  \"path\": \"n\",\n  \"old\": {\n    \"blob\": \"" + H64 +
                "\"\n  },\n  \"new\": null,\n  \"renamed_from\": \"o\",\n  \"ops\": [\n    \"" + H64 + "\"\n  ]\n}");
  // Key-sorted output goes through a held value.
  EXPECT_EQ(json::to_string(json::to_value(d), json::Style{.sort_keys = true}),
            "{\"new\":null,\"old\":{\"blob\":\"" + H64 + "\"},\"ops\":[\"" + H64 + "\"],\"path\":\"n\",\"renamed_from\":\"o\"}");

  Conflict k{"p", "both changed", {}};
  EXPECT_EQ(conflict_json(k), "{\"path\":\"p\",\"reason\":\"both changed\"}");
  EXPECT_EQ(*json::from_str<Conflict>(conflict_json(k)), k);

  // Positional forms.
  auto five = json::from_str<FileChange>("[\"n\",[\"" + H64 + "\"],null,\"o\",[\"" + H64 + "\"]]");
  ASSERT_TRUE(five) << five.error().display();
  // Elements fill the members in declaration order. The nested one-element list is a FileRef whose
  // exec, link and graph take their defaults, so the result equals d.
  EXPECT_EQ(*five, d);
  // The length reported is the index of the first element that may not be absent: new, at 2. The
  // last two may be left out, so three elements suffice.
  EXPECT_EQ(err<FileChange>("[\"a\",null]"),
            "invalid length 2, expected struct FileChange with 5 elements at line 1 column 10");
  EXPECT_EQ(err<FileChange>("[\"a\",null,null]"), "ok");
}

}  // namespace
}  // namespace trov
