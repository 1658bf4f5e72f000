/*
 * Checks the JSON readers of the shared records: which fields may be missing, what they default
 * to, and the exact text and position of each error. Most records can be read from an object or
 * from an array in field order, and the two forms differ in what may be left out. Columns count
 * bytes of the input, so the expected numbers depend on the lengths of the constants and literals
 * used to build it.
 */
#include "api/shared_records.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace trov::records {
namespace {

// 64 hex digits make a 32-byte hash. With its quotes QH is 66 characters, so in {"blob":QH} the
// value ends at column 74 and the brace is column 75.
const std::string H(64, 'b');
const std::string QH = "\"" + H + "\"";

// Gives success and failure the same type, so one comparison covers the outcome, the message and
// the position.
template <class T>
std::string msg(const json::Result<T>& r) {
  return r ? "ok" : r.error().display();
}

TEST(SharedRecords, FileRef) {
  auto only_blob = read_file_ref_from_str("{\"blob\":" + QH + "}");
  ASSERT_TRUE(only_blob);
  EXPECT_FALSE(only_blob->exec);
  EXPECT_FALSE(only_blob->link);
  EXPECT_FALSE(only_blob->graph);
  EXPECT_EQ(*read_file_ref_from_bytes("{\"graph\":null,\"blob\":" + QH + "}"), *only_blob);
  // An array may stop early: the fields after blob take the same defaults as missing keys do.
  EXPECT_EQ(*read_file_ref_from_str("[" + QH + "]"), *only_blob);

  struct Case {
    std::string input;
    std::string error;
  };
  // 63 digits cannot be paired into bytes, and 62 give only 31 bytes. Both errors are placed one
  // past the closing quote: with 63 digits the string ends at column 73 and the error says 74. An
  // array with a fifth element is refused rather than cut short.
  const Case cases[] = {
      {"{}", "missing field `blob` at line 1 column 2"},
      {"{\"blob\":\"" + std::string(63, 'b') + "\"}",
       "invalid hash \"" + std::string(63, 'b') + "\": Odd number of digits at line 1 column 74"},
      {"{\"blob\":\"" + std::string(62, 'b') + "\"}", "hash must be 32 bytes, got 31 at line 1 column 73"},
      {"[]", "invalid length 0, expected struct FileRef with 4 elements at line 1 column 2"},
      {"[" + QH + ",false,false,null,true]", "trailing characters at line 1 column 86"},
      {"{\"blob\":" + QH + ",\"link\":null}", "invalid type: null, expected a boolean at line 1 column 86"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(msg(read_file_ref_from_str(c.input)), c.error) << c.input;
    EXPECT_EQ(msg(read_file_ref_from_bytes(c.input)), c.error) << c.input;
  }
  // The byte ff is never valid in UTF-8, and even an unknown key is checked for it. The hash ends
  // at column 74, the bad byte is column 78, and the error is placed at the key's closing quote,
  // 79.
  EXPECT_EQ(msg(read_file_ref_from_bytes("{\"blob\":" + QH + ",\"x\xff\":1}")),
            "invalid unicode code point at line 1 column 79");
}

TEST(SharedRecords, FileEntryHoldsBackKeys) {
  // The path stands between keys that belong to the nested file, and size belongs to neither;
  // order and unknown keys do not matter.
  auto e = read_file_entry_from_bytes("{\"blob\":" + QH + ",\"size\":12,\"path\":\"a/b\",\"exec\":true}");
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(e->path, "a/b");
  EXPECT_TRUE(e->file.exec);
  EXPECT_EQ(hash::to_hex(e->file.blob), H);

  // An unknown key is held too, so its value is parsed in full and meets the depth limit. In the
  // case below the value starts after column 90, so column 217 is the 127th bracket, the 128th
  // level counting the object. A FileRef reader passes over the same value without reaching a
  // limit.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string input;
    std::string error;
  };
  // A repeated path is reported at once, at the second key in column 18. Errors in held keys
  // appear at the closing brace: the 5 is at column 20, but its error is at 21.
  const Case cases[] = {
      {"[\"a\"," + QH + "]", "invalid type: sequence, expected struct FileEntry at line 1 column 0"},
      {"{\"path\":\"a\"}", "missing field `blob` at line 1 column 12"},
      {"{\"blob\":" + QH + "}", "missing field `path` at line 1 column 75"},
      {"{\"path\":\"a\",\"path\":\"b\"}", "duplicate field `path` at line 1 column 18"},
      // Repeats among the held keys are found once the object has closed.
      {"{\"path\":\"a\",\"blob\":" + QH + ",\"blob\":" + QH + "}", "duplicate field `blob` at line 1 column 160"},
      {"{\"path\":\"a\",\"blob\":5}", "invalid type: integer `5`, expected a string at line 1 column 21"},
      {"{\"path\":\"a\",\"blob\":" + QH + ",\"x\":" + deep + "}", "recursion limit exceeded at line 1 column 217"},
  };
  for (const auto& c : cases) EXPECT_EQ(msg(read_file_entry_from_bytes(c.input)), c.error) << c.input;

  // The same extra key in another record is skipped.
  EXPECT_EQ(msg(read_file_ref_from_bytes("{\"blob\":" + QH + ",\"x\":" + deep + "}")), "ok");

  // The file's keys are written straight into the entry's object, after path, and those still at
  // their defaults, link and graph, are left out.
  FileEntry w{"p", FileRef{*hash::parse_hex(H), true}};
  EXPECT_EQ(json::to_json(w), "{\"path\":\"p\",\"blob\":" + QH + ",\"exec\":true}");
  EXPECT_EQ(*read_file_entry_from_bytes(json::to_json(w)), w);
}

TEST(SharedRecords, FileChangeAndConflict) {
  auto c = read_file_change_from_str("{\"path\":\"x\"}");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->old);
  EXPECT_FALSE(c->new_);
  EXPECT_FALSE(c->renamed_from);
  EXPECT_TRUE(c->ops.empty());
  EXPECT_EQ(msg(read_file_change_from_str("{\"path\":\"x\",\"ops\":null}")),
            "invalid type: null, expected a sequence at line 1 column 22");
  // In an array old and new have to be present, even if null, and only the fields after them may
  // be missing. In an object both can be left out, but ops, which defaults to empty, does not take
  // null.
  EXPECT_EQ(msg(read_file_change_from_str("[\"x\",null,null]")), "ok");
  EXPECT_EQ(msg(read_file_change_from_str("[\"x\",null]")),
            "invalid length 2, expected struct FileChange with 5 elements at line 1 column 10");
  // The position is that of the inner object's closing brace. The outer field's name is not in the
  // message and is found through path().
  auto bad_old = read_file_change_from_str("{\"path\":\"x\",\"old\":{\"exec\":true}}");
  EXPECT_EQ(msg(bad_old), "missing field `blob` at line 1 column 31");
  EXPECT_EQ(bad_old.error().path(), "old");

  auto k = read_conflict_from_str("{\"reason\":\"r\",\"path\":\"p\"}");
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->theirs.empty());
  EXPECT_EQ(msg(read_conflict_from_str("{\"path\":\"p\"}")), "missing field `reason` at line 1 column 12");
  // The second hash ends at column 106, and the error is placed at the bracket after it.
  EXPECT_EQ(msg(read_conflict_from_str("{\"path\":\"p\",\"reason\":\"r\",\"theirs\":[" + QH + ",\"zz\"]}")),
            "invalid hash \"zz\": Invalid character 'z' at position 0 at line 1 column 107");
}

TEST(SharedRecords, LandedRefAndGitOrigin) {
  const std::string id = "\"0b7f3c1e-8a9d-4c2b-9e6f-1a2b3c4d5e6f\"";
  auto l = read_landed_ref_from_str("{\"id\":" + id + ",\"title\":\"t\",\"owner\":\"o\"}");
  ASSERT_TRUE(l) << l.error().display();
  EXPECT_EQ(l->id.to_string(), "0b7f3c1e-8a9d-4c2b-9e6f-1a2b3c4d5e6f");
  EXPECT_FALSE(l->git);
  auto bad = read_landed_ref_from_str("{\"id\":\"nope\",\"title\":\"t\",\"owner\":\"o\"}");
  ASSERT_FALSE(bad);
  // Only the start of the message is fixed here, since the rest depends on what the UUID parser
  // objects to. Unlike a bad hash, a bad UUID is reported at its closing quote: six characters,
  // then "nope" with its quotes, make 12.
  EXPECT_EQ(bad.error().message().rfind("UUID parsing failed: ", 0), 0u);
  EXPECT_EQ(bad.error().column(), 12u);
  EXPECT_EQ(msg(read_landed_ref_from_str("{\"id\":5}")),
            "invalid type: integer `5`, expected a formatted UUID string at line 1 column 7");

  // The last three fields become empty strings when missing, but an explicit null is an error.
  auto g = read_git_origin_from_str("{\"commit\":\"c\",\"author\":\"a\",\"summary\":\"s\"}");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->date, "");
  EXPECT_EQ(g->url, "");
  EXPECT_EQ(g->into, "");
  EXPECT_EQ(msg(read_git_origin_from_str("{\"commit\":\"c\",\"author\":\"a\",\"summary\":\"s\",\"url\":null}")),
            "invalid type: null, expected a string at line 1 column 51");
  // The nested origin is an array as well; its four elements reach as far as date, and url and
  // into keep their defaults.
  auto with_git = read_landed_ref_from_str("[" + id + ",\"t\",\"o\",[\"c\",\"a\",\"s\",\"2026-01-02T03:04:05Z\"]]");
  ASSERT_TRUE(with_git) << with_git.error().display();
  EXPECT_EQ(with_git->git->date, "2026-01-02T03:04:05Z");
}

TEST(SharedRecords, ApiErrorAndEventInfo) {
  auto e = read_api_error_from_str("{\"error\":\"not_found\",\"message\":\"no such project\"}");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->hint);
  EXPECT_FALSE(e->detail);
  // The detail may be any JSON and keeps its nesting, and a null hint is accepted.
  auto d = read_api_error_from_str("{\"error\":\"e\",\"message\":\"m\",\"detail\":{\"a\":[[1],{\"b\":[]}]},\"hint\":null}");
  ASSERT_TRUE(d);
  EXPECT_EQ(json::to_string(*d->detail), "{\"a\":[[1],{\"b\":[]}]}");

  // Shared by the cases that differ only in the id, so the column of an error follows from the
  // id's length.
  const std::string tail = ",\"kind\":\"k\",\"user\":\"u\",\"persona\":\"p\",\"detail\":null,\"created_at\":\"t\"}";
  auto ev = read_event_info_from_str("{\"id\":42" + tail);
  ASSERT_TRUE(ev) << ev.error().display();
  EXPECT_EQ(ev->id, 42);
  // An event must carry detail, though it may be null; leaving the key out is an error, as checked
  // below. In an API error the key is optional.
  EXPECT_TRUE(ev->detail.is_null());
  EXPECT_EQ(msg(read_event_info_from_str("{\"id\":1.5" + tail)),
            "invalid type: floating point `1.5`, expected i64 at line 1 column 9");
  // One more than the largest signed 64-bit number: still an integer, so the error speaks of an
  // invalid value and not of a type.
  EXPECT_EQ(msg(read_event_info_from_str("{\"id\":9223372036854775808" + tail)),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25");
  EXPECT_EQ(msg(read_event_info_from_str("{\"id\":1,\"kind\":\"k\",\"user\":\"u\",\"detail\":1,\"created_at\":\"t\"}")),
            "missing field `persona` at line 1 column 58");
  EXPECT_EQ(msg(read_event_info_from_str("{\"id\":1,\"kind\":\"k\",\"user\":\"u\",\"persona\":\"p\",\"created_at\":\"t\"}")),
            "missing field `detail` at line 1 column 61");
  EXPECT_EQ(msg(read_event_info_from_str("data")), "expected value at line 1 column 1");
}

TEST(SharedRecords, PathRulesAndOwners) {
  auto r = read_path_rule("{\"path\":\"src\",\"require\":[]}");
  ASSERT_TRUE(r);
  // An empty list is a valid rule, but the list itself may not be missing in either form.
  EXPECT_TRUE(r->require.empty());
  EXPECT_EQ(msg(read_path_rule("{\"path\":\"src\"}")), "missing field `require` at line 1 column 14");
  EXPECT_EQ(msg(read_path_rule("[\"src\"]")), "invalid length 1, expected struct PathRule with 2 elements at line 1 column 7");
  auto o = read_path_owner("[\"src\",[\"ann\",\"bob\"]]");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->users, (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(msg(read_path_owner("{\"path\":\"src\",\"users\":[1]}")),
            "invalid type: integer `1`, expected a string at line 1 column 24");
  // Spaces and line breaks after the value are allowed; a second value is not. The first object
  // ends at column 25, so the next brace is at 27.
  EXPECT_EQ(msg(read_path_owner("{\"path\":\"src\",\"users\":[]} \n ")), "ok");
  EXPECT_EQ(msg(read_path_owner("{\"path\":\"src\",\"users\":[]} {}")), "trailing characters at line 1 column 27");
}

}  // namespace
}  // namespace trov::records
