/*
 * Feeds hand-built JSON texts to the readers of entries, configuration and sign-in answers, and
 * checks the values read or the start of the error message. The shared constants are nested by
 * snap() and then entry(), so a case can spoil one layer and leave the others valid. Structs are
 * accepted as objects and also as arrays, where position stands for the field name. Only the
 * configuration test touches the disk, in a temporary directory.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/json_record.h"
#include "lib/local_files.h"
#include "tests/lib/local_fixture.h"

namespace trov {
namespace {

using namespace local_files;

// 64 hex digits make the 32 bytes of a hash. With one digit cut the text is refused as an invalid
// hash; with two cut, the remaining 62 decode to 31 bytes and fail on length instead.
const std::string H64(64, 'a');
// Must stay below H64: objects at namespace scope in one file are initialised in the order
// written, and this one copies H64 into its text.
const std::string STATE = R"({"server":"https://h","project":"p","base_seq":3,"base_tree":")" + H64 + R"("})";
const std::string UUID1 = "0123abcd-0000-4000-8000-000000000001";

// The extra text lands just before the closing brace, so it has to bring its own leading comma.
// Passing false for working leaves that field out, which is an error for the reader.
std::string snap(const std::string& extra = "", bool working = true) {
  std::string s = R"({"state":)" + STATE + R"(,"snapshots":{")" + UUID1 + R"(":[{"path":"a","old":null,"new":null}]})";
  if (working) s += R"(,"working":")" + H64 + "\"";
  return s + extra + "}";
}

// Both arguments are pasted in as raw JSON: head is a run of members without braces, and before
// may be an object or an array.
std::string entry(const std::string& before, const std::string& head = R"("id":7,"at":"t","command":"record")") {
  return "{" + head + R"(,"before":)" + before + "}";
}

TEST(LocalFilesEntry, ReadsBothFlavoursAndDefaults) {
  std::string text = entry(snap());
  auto a = read_entry_from_str(text), b = read_entry_from_bytes(text);
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->id, 7u);
  EXPECT_EQ(a->command, "record");
  EXPECT_TRUE(a->before.changesets.empty());
  EXPECT_TRUE(a->before.records.empty());
  ASSERT_EQ(a->before.snapshots.size(), 1u);
  EXPECT_EQ(a->before.state.project, "p");
  // An explicit empty list equals a missing one, so records defaults to empty.
  EXPECT_EQ(*read_entry_from_str(entry(snap(R"(,"records":[])"))), *a);
  // The array form reads alike.
  std::string arr = R"([7,"t","record",[)" + STATE + R"(,{")" + UUID1 +
                    R"(":[{"path":"a","old":null,"new":null}]},[],[],")" + H64 + R"("]])";
  // Position 4 of the inner array is working, after state, snapshots and the two empty lists.
  auto c = read_entry_from_str(arr);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(*c, *a);
  // Written back: changesets always, records only when not empty.
  std::string out = json::to_json(*a);
  EXPECT_NE(out.find(R"("changesets":[])"), std::string::npos);
  EXPECT_EQ(out.find("records"), std::string::npos);
  // The lookup is by exact spelling: a capital letter makes the name unknown, and unknown names
  // give SIZE_MAX.
  EXPECT_EQ(snap_field_index("state"), 0u);
  EXPECT_EQ(snap_field_index("working"), 4u);
  EXPECT_EQ(snap_field_index("Working"), SIZE_MAX);
}

TEST(LocalFilesEntry, Errors) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"id":1,"at":"t","command":"c"})", "missing field `before`"},
      {R"({"id":1,"command":"c"})", "missing field `at`"},
      {R"({"ID":1,"at":"t","command":"c","before":)" + snap() + "}", "missing field `id`"},
      {entry(snap("", false)), "missing field `working`"},
      {entry(R"({"state":)" + STATE + R"(,"snapshots":{"nope":[]},"working":")" + H64 + "\"}"),
       "UUID parsing failed: "},
      {entry(R"({"state":)" + STATE + R"(,"snapshots":{},"working":")" + H64.substr(1) + "\"}"), "invalid hash "},
      {entry(R"({"state":)" + STATE + R"(,"snapshots":{},"working":")" + H64.substr(2) + "\"}"),
       "hash must be 32 bytes, got 31"},
      {entry(R"({"state":)" + STATE + R"(,"snapshots":null,"working":")" + H64 + "\"}"), "invalid type"},
      {R"([7,"t","record"])", "invalid length 3, expected struct Entry with 4 elements"},
      {entry(R"([)" + STATE + R"(,{}])"), "invalid length 4, expected struct Snap with 6 elements"},
      {entry(snap()) + " x", "trailing characters"},
      {R"("entry")", "invalid type"},
      {entry(snap(), R"("id":-1,"at":"t","command":"c")"), "invalid value"},
  };
  // The array form of Snap with two elements reports length 4, not 2: the lists at positions 2 and
  // 3 fall back to their defaults, and working at 4 is the first one that cannot.
  for (const auto& c : cases) {
    auto r = read_entry_from_str(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message() << "\n  for " << c.text;
  }
  EXPECT_NE(read_entry_from_str(R"("entry")").error().message().find("struct Entry"), std::string::npos);
}

TEST(LocalFilesConfig, ReadsAndLoads) {
  auto empty = read_config("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Config{});
  EXPECT_EQ(*read_config(R"({"default_server":null})"), Config{});
  auto full = read_config(
      R"({"default_server":"https://a","servers":{"https://a":{"user":"x","token_store":"file"},)"
      R"("https://a":{"user":"y","ca_cert":"/ca.pem","token_store":"keyring"}},"persona":"bot","signing_key":"/k"})");
  ASSERT_TRUE(full) << full.error().display();
  // The server key came twice and the later value replaced the earlier one whole, leaving user y.
  // A field repeated inside one entry is an error instead.
  ASSERT_EQ(full->servers.size(), 1u);
  EXPECT_EQ(full->servers.at("https://a"), (ServerEntry{"y", "/ca.pem", "keyring"}));
  EXPECT_EQ(full->signing_key, "/k");
  // Unset default_server and persona are written as null, while an unset signing_key is left out.
  EXPECT_EQ(json::to_json(Config{}), R"({"default_server":null,"servers":{},"persona":null})");

  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"servers":null})", "invalid type"},
      {R"({"servers":{"s":{"user":"x"}}})", "missing field `token_store`"},
      {R"({"servers":{"s":{"user":"x","user":"y","token_store":"f"}}})", "duplicate field `user`"},
      {R"({"servers":{"s":["x"]}})", "invalid length 2, expected struct ServerEntry with 3 elements"},
  };
  for (const auto& c : cases) {
    auto r = read_config(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }

  testing_local::TempDir tmp;
  // No file has been written yet: a missing configuration gives the defaults, not an error.
  auto none = load_config_file(tmp.path() / "config.json");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Config{});
  // The stream is a temporary, closed at the end of this statement, so the text is in the file
  // before it is loaded.
  std::ofstream(tmp.path() / "config.json") << R"({"persona":5})";
  auto bad = load_config_file(tmp.path() / "config.json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("parsing " + (tmp.path() / "config.json").string() + ": invalid type"))
      << bad.error().display();
}

TEST(LocalFilesSignIn, ProviderAnswers) {
  auto d = read_device_auth(R"({"device_code":"d","user_code":"u","verification_uri":"v"})");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->interval || d->expires_in || d->verification_uri_complete);
  auto full = read_device_auth(R"(["d","u","v",null,5,600])");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->interval, 5u);
  EXPECT_EQ(full->expires_in, 600u);
  // The interval must be a non-negative integer in its spelling too: 5.0 is refused although its
  // value is whole.
  for (const char* bad : {R"({"device_code":"d","verification_uri":"v"})",
                          R"({"device_code":"d","user_code":"u","verification_uri":"v","interval":-1})",
                          R"({"device_code":"d","user_code":"u","verification_uri":"v","interval":5.0})",
                          R"(["d","u"])"})
    EXPECT_FALSE(read_device_auth(bad)) << bad;
  EXPECT_EQ(read_device_auth(R"({"device_code":"d","verification_uri":"v"})").error().message(),
            "missing field `user_code`");
  EXPECT_TRUE(read_device_auth(R"(["d","u"])").error().message().starts_with(
      "invalid length 2, expected struct DeviceAuth with 6 elements"));

  auto pending = read_token_response(R"({"error":"authorization_pending","token_type":"x"})");
  ASSERT_TRUE(pending);
  // An error answer still reads successfully; the caller has to look at this field to notice it.
  EXPECT_EQ(pending->error, "authorization_pending");
  EXPECT_FALSE(pending->id_token);
  EXPECT_EQ(*read_token_response("{}"), TokenResponse{});

  auto disc = read_discovery(R"({"issuer":"i","jwks_uri":"j","scopes_supported":["openid"]})");
  ASSERT_TRUE(disc);
  // Members the struct has no place for are skipped, so the result equals an empty one.
  EXPECT_EQ(*disc, Discovery{});
  EXPECT_TRUE(read_discovery(R"(["a"])").error().message().starts_with(
      "invalid length 1, expected struct Discovery with 2 elements"));
  // The endpoints are filled in one at a time to show the order of the checks: device
  // authorization first, then token. The pair comes back only once both are present.
  auto no_device = device_endpoints(*disc);
  ASSERT_FALSE(no_device);
  EXPECT_EQ(no_device.error().user_error()->message, "the identity provider does not support device login");
  EXPECT_EQ(no_device.error().user_error()->hint, "ask an admin for a token");
  disc->device_authorization_endpoint = "https://d";
  EXPECT_EQ(device_endpoints(*disc).error().user_error()->message, "the identity provider has no token endpoint");
  disc->token_endpoint = "https://t";
  EXPECT_EQ(device_endpoints(*disc)->second, "https://t");
}

}  // namespace
}  // namespace trov
