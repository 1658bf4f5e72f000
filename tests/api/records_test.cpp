// The JSON the server writes for its records, and the texts with which its
// readers refuse a body.

#include <gtest/gtest.h>

#include <string>

#include "api/bodies.h"
#include "api/changeset.h"
#include "api/identity_bodies.h"
#include "api/land.h"
#include "api/mainline.h"
#include "api/outside.h"
#include "api/read.h"
#include "api/rules.h"
#include "api/server_root.h"
#include "api/task_bodies.h"
#include "core/file_change_json.h"

namespace trov::api {
namespace {

// 64 hex digits make the 32 bytes of an object id, so parse_hex can be dereferenced unchecked
// below.
const std::string kBlob(64, 'a');

template <class T>
std::string refusal(std::string_view text) {
  // A body that is read after all gives "(read)", so the comparison fails with a clear text
  // instead of asking a good result for its error.
  auto v = read_server<T>(text);
  if (v) return "(read)";
  return v.error().display();
}

TEST(ApiRecords, WrittenFormsOfTheExamples) {
  // Defaults such as false, 0 and empty lists are written out, while the unset ready_namespace and
  // the empty ref_rules are left out.
  EXPECT_EQ(json::to_json(ProjectRules{}),
            R"({"required_attestations":[],"path_owners":[],"protected_refs":[],"shared_to_land":false,)"
            R"("public":false,"approvals":0,"path_rules":[],"signed_attestations":false})");

  FileChange added;
  added.path = "src/a.txt";
  added.new_ = FileRef{.blob = *hash::parse_hex(kBlob)};
  // An absent side is written as null rather than dropped, and a ref with default flags and no
  // graph is written with its blob alone.
  EXPECT_EQ(json::to_json(added), R"({"path":"src/a.txt","old":null,"new":{"blob":")" + kBlob + R"("}})");
  // Through the value form the members come out in key order.
  EXPECT_EQ(json::to_string(json::to_value(added), {.sort_keys = true}),
            R"({"new":{"blob":")" + kBlob + R"("},"old":null,"path":"src/a.txt"})");

  LogEntry entry;
  entry.seq = 7;
  entry.tree = *hash::parse_hex(kBlob);
  entry.created_at = "2026-01-02T03:04:05Z";
  entry.user = "ann";
  entry.persona = "ann";
  entry.files_changed = 2;
  // `git` is written as null when unset, but reset_to and unlands do not appear until they hold
  // something.
  EXPECT_EQ(json::to_json(entry), R"({"seq":7,"tree":")" + kBlob +
                                      R"(","created_at":"2026-01-02T03:04:05Z","user":"ann","persona":"ann",)"
                                      R"("changesets":[],"files_changed":2,"git":null})");
  entry.unlands = {3, 4};
  entry.reset_to = 1;
  // The members follow the order of the record's table and not that of the assignments above:
  // reset_to comes before unlands, and both after git.
  EXPECT_NE(json::to_json(entry).find(R"("git":null,"reset_to":1,"unlands":[3,4]})"), std::string::npos);

  // The version is spelled out here, so raising it means changing this line too.
  EXPECT_EQ(json::to_json(this_server_info()), R"({"name":"trov serve","version":"0.2.8","api":"v1","encoding":2})");
}

TEST(ApiRecords, StoredRulesReadBackAndDefaultsFill) {
  ProjectRules rules;
  rules.ready_namespace = "";
  rules.ref_rules = {RefRule{.name = "stable", .require = {"ci"}, .advance = true}};
  rules.path_owners = {PathOwner{.path = "docs", .users = {"bo"}}};
  auto back = read_server<ProjectRules>(json::to_json(rules));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, rules);
  // Every field of the rules has a default, so even an array with no elements is read.
  EXPECT_EQ(*read_server<ProjectRules>("[]"), ProjectRules{});
  // Keys are matched by case: "Public" is an unknown member and is skipped, leaving `public`
  // false. A null ready_namespace reads as unset.
  EXPECT_EQ(*read_server<ProjectRules>(R"({"Public":true,"ready_namespace":null})"), ProjectRules{});
  // Column 22 is the bracket that closes the inner array, where the second element is found to be
  // lacking.
  EXPECT_EQ(refusal<ProjectRules>(R"({"path_rules":[["src"]]})"),
            "invalid length 1, expected struct PathRule with 2 elements at line 1 column 22");
  // 4294967296 is 2^32, one more than a u32 holds; the value is refused rather than wrapped to 0.
  // Column 23 is its last digit.
  EXPECT_EQ(refusal<ProjectRules>(R"({"approvals":4294967296})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 23");
}

TEST(ApiRecords, SubmitChangesetReadingRules) {
  auto min = read_server<SubmitChangeset>(R"({"base_seq":3,"title":"t","changes":[]})");
  ASSERT_TRUE(min);
  EXPECT_EQ(min->base_seq, 3u);
  EXPECT_FALSE(min->parent_version || min->after || min->draft || min->force);

  // The array form may leave off defaulted and optional fields after the
  // seventh; the position named is that of the first field it lacks.
  EXPECT_EQ(refusal<SubmitChangeset>(R"([null,1,"t","d",null,null])"),
            "invalid length 6, expected struct SubmitChangeset with 11 elements at line 1 column 26");
  // Three elements are given, yet the length named is 4: the place after them can be filled with a
  // default, and the next is the first that cannot.
  EXPECT_EQ(refusal<SubmitChangeset>(R"([null,1,"t"])"),
            "invalid length 4, expected struct SubmitChangeset with 11 elements at line 1 column 12");
  // Seven elements are enough; the remaining four of the eleven take their defaults.
  EXPECT_TRUE(read_server<SubmitChangeset>(R"([null,1,"t","",null,null,[]])"));

  // A missing field is only known once the object ends, so the position is that of the closing
  // brace.
  EXPECT_EQ(refusal<SubmitChangeset>(R"({"base_seq":1,"title":"t"})"), "missing field `changes` at line 1 column 26");
  // A null does not stand for an empty list or for an absent member; it is refused as a value of
  // the wrong type.
  EXPECT_EQ(refusal<SubmitChangeset>(R"({"base_seq":1,"title":"t","changes":null})"),
            "invalid type: null, expected a sequence at line 1 column 40");
  // The refusal comes at the end of the second key, column 33, before its value is read.
  EXPECT_EQ(refusal<SubmitChangeset>(R"({"title":"a","base_seq":1,"title":"b","changes":[]})"),
            "duplicate field `title` at line 1 column 33");
  // An update may leave out every member in the object form, but the array form has to hold its
  // elements, so `[]` is refused where `{}` is read.
  EXPECT_EQ(refusal<UpdateChangeset>("[]"), "invalid length 0, expected struct UpdateChangeset with 7 elements at line 1 column 2");
  EXPECT_TRUE(read_server<UpdateChangeset>("{}"));
}

TEST(ApiRecords, AttestationTitleHasASecondName) {
  auto a = read_server<AddAttestation>(R"({"kind":"ci","passed":true,"note":"green"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, "green");
  // Both names fill the same field, so giving both is a duplicate, reported under the name
  // `title`.
  EXPECT_EQ(refusal<AddAttestation>(R"({"kind":"ci","passed":true,"note":"a","title":"b"})"),
            "duplicate field `title` at line 1 column 45");
  // In a submit, `note` is a field of its own.
  auto s = read_server<SubmitChangeset>(R"({"base_seq":1,"title":"t","changes":[],"note":"n"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title, "t");
  EXPECT_EQ(s->note, "n");
}

TEST(ApiRecords, ObjectIdsAndUuids) {
  struct Case {
    std::string blob;
    std::string want;
  };
  // The 62 digits decode to 31 bytes and fail on length; 63 digits fail as an odd number before
  // any byte count; the last has the right length and fails on its first character.
  const Case cases[] = {
      {std::string(62, 'a'), "hash must be 32 bytes, got 31"},
      {std::string(63, 'a'), "invalid hash \"" + std::string(63, 'a') + "\": Odd number of digits"},
      {"zz" + std::string(62, 'a'), "invalid hash \"zz" + std::string(62, 'a') + "\": Invalid character 'z' at position 0"},
  };
  for (const Case& c : cases) {
    std::string body = R"({"path":"a","old":null,"new":{"blob":")" + c.blob + R"("}})";
    auto v = read_server<FileChange>(body);
    ASSERT_FALSE(v) << c.blob;
    // message() holds the reason alone and path() the place in the document; display() is the form
    // that adds line and column.
    EXPECT_EQ(v.error().message(), c.want);
    EXPECT_EQ(v.error().path(), "new.blob");
  }

  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // All five spellings, without hyphens, plain, in braces, as a URN and in capitals, must give the
  // one lower-case hyphenated form.
  for (std::string form : {std::string("67e5504410b1426f9247bb680e5fe0c8"), id, "{" + id + "}", "urn:uuid:" + id,
                           std::string("67E55044-10B1-426F-9247-BB680E5FE0C8")}) {
    auto v = read_server<TopicAttestVersion>(R"({"id":")" + form + R"(","version":1})");
    ASSERT_TRUE(v) << form << ": " << v.error().display();
    EXPECT_EQ(v->id.to_string(), id);
  }
  auto bad = read_server<TopicAttestVersion>(R"({"id":"67e55044","version":1})");
  ASSERT_FALSE(bad);
  // Only the start of the text is fixed here, so the detail after it may change without breaking
  // the test.
  EXPECT_TRUE(bad.error().message().starts_with("UUID parsing failed: ")) << bad.error().message();
}

TEST(ApiRecords, EnumerationNames) {
  // Variant names are matched by case, so `Private` is unknown although `private` exists.
  EXPECT_EQ(refusal<NewTask>(R"({"title":"t","visibility":"Private"})"),
            "unknown variant `Private`, expected one of `public`, `unlisted`, `private` at line 1 column 35");
  // A variant may also come as an object with its name as the single key; as it carries no data,
  // the value must be null.
  auto boxed = read_server<NewTask>(R"({"title":"t","visibility":{"private":null}})");
  ASSERT_TRUE(boxed) << boxed.error().display();
  EXPECT_EQ(boxed->visibility, TaskVisibility::Private);
  auto inner = read_server<NewTask>(R"({"title":"t","visibility":{"private":1}})");
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message(), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(inner.error().path(), "visibility.private");
  // A value that is neither text nor an object cannot begin an enumeration, so this counts as a
  // syntax error, not as a wrong type, and is placed at the value's first character.
  EXPECT_EQ(refusal<NewTask>(R"({"title":"t","visibility":2})"), "expected value at line 1 column 27");
  EXPECT_TRUE(is_syntax_error(read_server<NewTask>(R"({"title":"t","visibility":2})").error()));
  EXPECT_EQ(refusal<CreateToken>(R"({"label":"x","scope":"owner","project":null,"persona":null,"expires_in_days":null})"),
            "unknown variant `owner`, expected one of `read`, `write`, `admin` at line 1 column 28");

  // The wording for one and two names.
  constexpr std::string_view one[] = {"only"};
  constexpr std::string_view two[] = {"yes", "no"};
  // A single name stands alone and two are joined by "or"; the "one of" wording seen above is for
  // longer lists.
  EXPECT_EQ(json::Reader::unknown_variant("x", one), "unknown variant `x`, expected `only`");
  EXPECT_EQ(json::Reader::unknown_variant("x", two), "unknown variant `x`, expected `yes` or `no`");
}

TEST(ApiRecords, NestingLimitCountsSkippedValues) {
  // 128 levels, the record's own object included, read; 129 do not, also
  // inside a member that is skipped.
  auto nested = [](int levels) {
    // The object is the first level and the brackets add levels - 1, so nested(128) opens 127
    // arrays. `x` is no field of the record, which makes it the skipped member.
    return R"({"kind":"k","passed":true,"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(read_server<AddRevisionAttestation>(nested(128)));
  auto deep = read_server<AddRevisionAttestation>(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
  EXPECT_EQ(deep.error().path(), "x");
  EXPECT_TRUE(is_syntax_error(deep.error()));
}

TEST(ApiRecords, LandVersionsKeyedByChangeset) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // These keys are data, not field names, so a repeated one is no error: the later value replaces
  // the earlier, leaving one entry with version 4.
  auto land = read_server<LandRequest>(R"({"versions":{")" + id + R"(":3,")" + id + R"(":4}})");
  ASSERT_TRUE(land) << land.error().display();
  ASSERT_EQ(land->versions.size(), 1u);
  EXPECT_EQ(land->versions[0].second, 4u);
  EXPECT_TRUE(read_server<LandRequest>("[]"));
  auto bad = read_server<LandRequest>(R"({"versions":{"nope":1}})");
  ASSERT_FALSE(bad);
  // The key itself fails to parse as a UUID, and the path still ends in it, so the sender can see
  // which entry is meant.
  EXPECT_EQ(bad.error().path(), "versions.nope");
  EXPECT_TRUE(bad.error().message().starts_with("UUID parsing failed: "));
}

TEST(ApiRecords, SignInSettingsRefuseAnEmptyArray) {
  EXPECT_EQ(refusal<AuthConfig>("[]"), "invalid length 0, expected struct AuthConfig with 2 elements at line 1 column 2");
  // The first element must be present, though null will do; the second may be left off.
  EXPECT_TRUE(read_server<AuthConfig>("[null]"));
  // A bare number is neither of the two forms of a record, so the error names the struct and no
  // field.
  EXPECT_EQ(refusal<Discovery>("5"), "invalid type: integer `5`, expected struct Discovery at line 1 column 1");
  EXPECT_EQ(refusal<RoleCredentials>(R"({"AccessKeyId":"a","SecretAccessKey":"b","Token":"c"})"),
            "missing field `Expiration` at line 1 column 53");
}

}  // namespace
}  // namespace trov::api
