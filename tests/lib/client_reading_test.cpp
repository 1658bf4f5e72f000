// How the client reads the server's answers: the refusals and their
// places, the id and UUID forms, enums, the nesting budget, and the compact
// request bodies it writes.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "api/bodies.h"
#include "api/changeset.h"
#include "api/changeset_records.h"
#include "api/land.h"
#include "api/land_records.h"
#include "api/read.h"
#include "api/server_info.h"
#include "api/shared_records.h"
#include "api/topic.h"
#include "lib/api/body.h"
#include "lib/api/release.h"
#include "lib/api/visible.h"
#include "lib/http_client.h"
#include "tests/http/http_server.h"

namespace trov {

// Enums of one and of two spellings, to see how the refusal lists them.
enum class Lone : uint8_t { Only };
enum class Pair : uint8_t { Left, Right };
// The tag argument carries only a type and serves to pick the overload. The array is static
// because the returned span merely points at it.
std::span<const std::string_view> json_enum_names(std::type_identity<Lone>) {
  static constexpr std::array<std::string_view, 1> k = {"only"};
  return k;
}
// The names stand in the order of the enumerators, so index 0 is Left and index 1 is Right.
std::span<const std::string_view> json_enum_names(std::type_identity<Pair>) {
  static constexpr std::array<std::string_view, 2> k = {"left", "right"};
  return k;
}
// Both fields have defaults, so a case can give one key alone and be refused for its spelling, not
// for the key it leaves out.
struct Probe {
  Lone lone{};
  Pair pair{};
};
// The description is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const json::RecordDesc& json_record(std::type_identity<Probe>) {
  static const json::RecordDesc d = json::record("Probe", {
      json::field<&Probe::lone>("lone", json::Default),
      json::field<&Probe::pair>("pair", json::Default),
  });
  return d;
}

namespace {

// The expected columns below count on these 36 characters: with its quotes the id takes 38
// columns.
const std::string kUuid = "6f1b1c2e-5a4d-4b7e-9c3a-2d1e0f9a8b7c";
const std::string kHex(64, 'a');

using Reading = std::function<std::string(std::string_view)>;

// Wraps the typed read in a function from text to text, giving "ok" or the whole refusal, so that
// records of different types fit in one table.
template <class T>
Reading as() {
  return [](std::string_view text) {
    auto r = api::read_client<T>(text);
    return r ? std::string("ok") : r.error().display();
  };
}

// Opens all the arrays and then closes them, the innermost being empty: nested(2) gives [[]].
std::string nested(int arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); }

// The detail is pasted in as raw JSON, so the caller must pass a complete value, with its quotes
// if it is a string.
std::string event(const std::string& detail) {
  return R"({"id":1,"kind":"k","user":"u","persona":"p","created_at":"t","detail":)" + detail + "}";
}

TEST(ClientReading, RefusalsCarryTheirPlace) {
  // This body gives 14 of the 27 fields of ChangesetInfo. It reads as "ok" below, which shows that
  // the others may be left off.
  const std::string cs = R"({"id":")" + kUuid +
                         R"(","owner":"o","title":"t","description":"","namespace":"team","shared":true,)"
                         R"("state":"active","version":1,"base_seq":2,"conflicts":[],"created_at":"a",)"
                         R"("updated_at":"b","persona":"p","files":[]})";
  struct Case {
    std::string input;
    Reading read;
    std::string want;
  };
  // Columns count from 1. A missing key is reported at the closing brace, column 2 for {}, an
  // unknown spelling at its closing quote, and trailing text at its first character. In the array
  // form the reported length is an index from 0: ["s","1"] lacks index 2, the api of ServerInfo.
  // For VersionInfo, [1,2] reports 3 and not 2, because the field at index 2 may be left off. The
  // position of a bad hash digit also counts from 0, so the sixth character is position 5.
  const Case cases[] = {
      // missing and duplicate keys: the first missing one in declaration order
      {"{}", as<api::ChangesetInfo>(), "missing field `id` at line 1 column 2"},
      {R"({"version":1})", as<api::VersionInfo>(), "missing field `base_seq` at line 1 column 13"},
      {R"({"id":")" + kUuid + R"(","version":1,"ready":true,"missing":[]})", as<api::ReadyInfo>(),
       "missing field `queued` at line 1 column 83"},
      {R"({"id":")" + kUuid + R"(","name":"a","id":")" + kUuid + R"("})", as<api::TopicDep>(),
       "duplicate field `id` at line 1 column 60"},
      {R"({"name":"s","version":"1","api":"v1","x":1,"x":2})", as<api::ServerInfo>(), "ok"},
      // the array form: the position of the first field that may not be left off
      {"[1,2]", as<api::VersionInfo>(), "invalid length 3, expected struct VersionInfo with 8 elements at line 1 column 5"},
      {R"([")" + kUuid + R"(",1,true,[]])", as<api::ReadyInfo>(),
       "invalid length 4, expected struct ReadyInfo with 6 elements at line 1 column 50"},
      {R"([")" + kUuid + R"(","o","t","d",null])", as<api::ChangesetInfo>(),
       "invalid length 6, expected struct ChangesetInfo with 27 elements at line 1 column 57"},
      {R"(["s","1"])", as<api::ServerInfo>(), "invalid length 2, expected struct ServerInfo with 4 elements at line 1 column 9"},
      {R"(["s","1","v1",2,3])", as<api::ServerInfo>(), "trailing characters at line 1 column 17"},
      {R"({"name":"s","version":"1","api":"v1"} {})", as<api::ServerInfo>(), "trailing characters at line 1 column 39"},
      {"{\"name\":\"s\",\"version\":\"1\",\"api\":\"v1\"} \r\n\t", as<api::ServerInfo>(), "ok"},
      // enums: three, two and one spelling; other cases and kinds
      {R"({"state":"inflight"})", as<api::Visible>(),
       "unknown variant `inflight`, expected one of `active`, `conflicted`, `landed`, `archived` at line 1 column 19"},
      {R"({"id":")" + kUuid + R"(","state":"inflight"})", as<api::Visible>(),
       "unknown variant `inflight`, expected one of `active`, `conflicted`, `landed`, `archived` at line 1 column 63"},
      {R"({"id":")" + kUuid + R"(","state":"Active"})", as<api::Visible>(),
       "unknown variant `Active`, expected one of `active`, `conflicted`, `landed`, `archived` at line 1 column 61"},
      {R"({"id":")" + kUuid + R"(","state":1})", as<api::Visible>(), "expected value at line 1 column 54"},
      {R"({"id":")" + kUuid + R"(","state":{"archived":null}})", as<api::Visible>(), "ok"},
      {R"({"pair":"up"})", as<Probe>(), "unknown variant `up`, expected `left` or `right` at line 1 column 12"},
      {R"({"lone":"two"})", as<Probe>(), "unknown variant `two`, expected `only` at line 1 column 13"},
      {R"([")" + kUuid + R"(","t","inflight","o"])", as<api::ChangesetRef>(),
       "unknown variant `inflight`, expected one of `active`, `conflicted`, `landed`, `archived` at line 1 column 54"},
      // object ids and UUIDs
      {R"({"seq":1,"tree":")" + std::string(63, 'a') + R"(","created_at":"t"})", as<api::Tip>(),
       "invalid hash \"" + std::string(63, 'a') + "\": Odd number of digits at line 1 column 81"},
      {R"({"seq":1,"tree":")" + std::string(62, 'a') + R"(","created_at":"t"})", as<api::Tip>(),
       "hash must be 32 bytes, got 31 at line 1 column 80"},
      {R"({"seq":1,"tree":"aaaaagaaaa)" + std::string(54, 'a') + R"(","created_at":"t"})", as<api::Tip>(),
       "invalid hash \"aaaaaga" + std::string(57, 'a') + "\": Invalid character 'g' at position 5 at line 1 column 82"},
      {R"({"id":"not-a-uuid"})", as<api::Visible>(),
       "UUID parsing failed: invalid length: expected 32 hex digits or 36 characters with hyphens, found 10 "
       "at line 1 column 18"},
      // nulls, kinds and ranges
      {R"({"id":")" + kUuid + R"(","draft":null})", as<api::Visible>(),
       "invalid type: null, expected a boolean at line 1 column 57"},
      {R"({"id":")" + kUuid + R"(","conflicts_with":null})", as<api::Visible>(),
       "invalid type: null, expected a sequence at line 1 column 66"},
      {R"({"id":")" + kUuid + R"(","after":null,"state":null})", as<api::Visible>(), "ok"},
      {R"({"id":")" + kUuid + R"(","from":4294967296,"to":1,"from_base":1,"to_base":1,"changes":[]})",
       as<api::Interdiff>(), "invalid value: integer `4294967296`, expected u32 at line 1 column 62"},
      {R"({"id":")" + kUuid + R"(","name":"a","in_flight":-1})", as<api::TopicDep>(),
       "invalid value: integer `-1`, expected u64 at line 1 column 70"},
      {cs, as<api::ChangesetInfo>(), "ok"},
      {R"({"version":"1","published_at":"p","assets":[{"target":"x","file":"f","sha256":"s"}]})", as<Release>(),
       "missing field `size` at line 1 column 82"},
      {R"({"version":"1","published_at":"p"})", as<Release>(), "ok"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows all the cases that differ, each
  // with its input.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.input), c.want) << c.input;
}

TEST(ClientReading, NestingBudgetIs127AlongTheFieldsRead) {
  // The record's object is the first level: 126 arrays more still read.
  EXPECT_EQ(as<records::EventInfo>()(event(nested(126))), "ok");
  // There are 70 characters before the detail value, and the record's own object uses one level.
  // The 127th bracket is therefore level 128, the first one over the budget, and stands at column
  // 70 + 127 = 197.
  EXPECT_EQ(as<records::EventInfo>()(event(nested(127))), "recursion limit exceeded at line 1 column 197");
  // A value under a key no field has is walked whatever its depth, on the
  // client; the server counts it.
  std::string skipped = R"({"name":"s","version":"1","api":"v1","x":)" + nested(500) + "}";
  EXPECT_EQ(as<api::ServerInfo>()(skipped), "ok");
  // The same text is refused by the server's reader, so the two readers cannot be swapped for each
  // other on bodies with unknown keys.
  EXPECT_FALSE(api::read_server<api::ServerInfo>(skipped));
}

// The spelling received is not kept. Plain, braced, URN and hyphenated forms, in either case, are
// read into the same value, which is written in lower case with hyphens. Object ids likewise come
// out in lower case.
TEST(ClientReading, IdsAndUuidsInAnyFormAreWrittenInOne) {
  const std::string hyphenated = "6f1b1c2e-5a4d-4b7e-9c3a-2d1e0f9a8b7c";
  for (const std::string& form : {std::string("6F1B1C2E5A4D4B7E9C3A2D1E0F9A8B7C"), "{" + hyphenated + "}",
                                  "URN:UUID:" + hyphenated, hyphenated}) {
    auto v = api::read_client<api::TopicVersion>(R"({"id":")" + form + R"(","version":3})");
    ASSERT_TRUE(v) << form << ": " << v.error().display();
    EXPECT_EQ(json::to_json(*v), R"({"id":")" + hyphenated + R"(","version":3})");
  }
  auto tip = api::read_client<api::Tip>(R"({"seq":1,"tree":")" + std::string(64, 'A') + R"(","created_at":"t"})");
  ASSERT_TRUE(tip);
  EXPECT_EQ(json::to_json(*tip), R"({"seq":1,"tree":")" + std::string(64, 'a') + R"(","created_at":"t"})");
}

// A missing encoding must read as 1, not 0, in both forms. In the array form it is the fourth
// element, so an array of three simply ends before it.
TEST(ClientReading, ServerInfoWithoutEncodingIsEncodingOne) {
  auto old = api::read_client<api::ServerInfo>(R"({"name":"s","version":"0.1","api":"v1"})");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->encoding, 1u);
  EXPECT_EQ(api::read_client<api::ServerInfo>(R"(["s","0.1","v1"])")->encoding, 1u);
}

// Optional fields that are not set are written as null and not left out, so the bodies list their
// keys in a fixed order whatever the caller filled in.
TEST(ClientReading, RequestBodiesAreCompactInDeclaredOrder) {
  api::SubmitChangeset first;
  first.base_seq = 4;
  first.title = "t \"q\" \\ \x01 é";
  EXPECT_EQ(json::to_json(first),
            R"({"parent_version":null,"base_seq":4,"title":"t \"q\" \\ \u0001 é","description":"","topic":null,)"
            R"("namespace":null,"changes":[],"force":false,"after":null})");
  api::UpdateChangeset ready;
  // A false that was set is written as false, which keeps it apart from the null of the fields
  // that were left unset.
  ready.draft = false;
  EXPECT_EQ(json::to_json(ready),
            R"({"title":null,"description":null,"topic":null,"namespace":null,"history":false,"draft":false})");
  EXPECT_EQ(json::to_json(api::QueueRequest{false}), R"({"queued":false})");
  api::ResetRequest plan;
  plan.target = 10;
  plan.dry_run = true;
  EXPECT_EQ(json::to_json(plan), R"({"target":10,"expect_tip":null,"dry_run":true,"reason":""})");
}

// A refusal names its place in the body as the server sent it.
TEST(ClientReading, PlacesAreThoseOfTheBytesReceived) {
  test::HttpServer server([](const test::SeenRequest&) {
    return test::Reply{200, "OK", {{"content-type", "application/json"}}, "{\n  \"seq\": 1,\n  \"tree\": 5\n}\n"};
  });
  auto client = client::HttpClient::make(server.base(), std::nullopt, "human", std::nullopt);
  ASSERT_TRUE(client);
  auto answer = (*client)->get("/projects/demo/tip");
  ASSERT_TRUE(answer) << answer.error().display();
  // The get above succeeds with a body of the wrong shape, because the answer gets its type only
  // here.
  auto tip = api::read_body<api::Tip>(*answer);
  ASSERT_FALSE(tip);
  EXPECT_EQ(tip.error().display(), "invalid type: integer `5`, expected a string at line 3 column 11");
}

}  // namespace
}  // namespace trov
