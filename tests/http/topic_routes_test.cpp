// Creating, changing, reading, listing and attesting topics through the real
// `trov serve` on loopback, on both back ends.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/topic.h"
#include "server/api/attest.h"
#include "server/db/changesets.h"
#include "tests/http/served_project.h"

namespace trov::test {
namespace {

// Serves the demo project through the fixture it inherits and adds helpers for the topic routes:
// create, put and read send requests, and topic_of turns an answer into a TopicInfo. event_kinds
// goes round the HTTP API and reads the database, to show what a request recorded.
class TopicRoutes : public ServedProject {
 protected:
  static constexpr const char* kTopics = "/api/v1/projects/demo/topics";

  // Fails the test on any status but 200, yet returns a default TopicInfo instead of stopping, so
  // a caller's later checks still run; a caller that indexes a list must therefore ASSERT its size
  // first.
  api::TopicInfo topic_of(const Answer& a) {
    EXPECT_EQ(a.status, 200) << a.body;
    auto t = json::from_str<api::TopicInfo>(a.body);
    EXPECT_TRUE(t) << a.body;
    return t ? *t : api::TopicInfo{};
  }
  api::TopicInfo create(const std::string& body) { return topic_of(call("POST", kTopics, body)); }
  Answer put(const std::string& topic, const std::string& body) {
    return call("PUT", std::string(kTopics) + "/" + topic, body);
  }
  Answer read(const std::string& topic) { return get(std::string(kTopics) + "/" + topic); }
  std::vector<std::string> listed_names() {
    Answer a = get(kTopics);
    EXPECT_EQ(a.status, 200) << a.body;
    auto list = json::from_str<std::vector<api::TopicInfo>>(a.body);
    EXPECT_TRUE(list) << a.body;
    std::vector<std::string> out;
    if (list)
      for (const auto& t : *list) out.push_back(t.name);
    return out;
  }
  std::vector<std::string> event_kinds() {
    std::vector<std::string> out;
    with_db([&](sql::Conn& c) -> db::ApiResult<void> {
      out = TROV_TRY(db::api(sql::query_all(c, "SELECT kind FROM events WHERE kind LIKE 'topic.%' ORDER BY id", {},
                                            sql::decode_text)));
      return {};
    });
    return out;
  }
};

TEST_P(TopicRoutes, CreateReadAndListTopics) {
  Answer empty = get(kTopics);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "[]");

  api::TopicInfo made = create(R"({"name":"  search  ","description":"find things"})");
  EXPECT_EQ(made.name, "search");
  EXPECT_EQ(made.description, "find things");
  EXPECT_TRUE(made.land_together);
  EXPECT_TRUE(made.changesets.empty());
  EXPECT_FALSE(create(R"({"name":"docs","land_together":false})").land_together);
  // Oldest first; topics made within one second may come in either order.
  auto names = listed_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "search"}));

  // By name, by its id in upper case, by a prefix of 4 or more; 3 hex digits are no prefix.
  std::string id = made.id.to_string();
  std::string upper;
  for (char ch : id) upper += char(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& ref : {std::string("search"), std::string("%20search%20"), upper, "{" + id + "}",
                                 id.substr(0, 6)}) {
    // Blanks around a name and braces around an id are accepted too; the trace tells which form
    // failed.
    SCOPED_TRACE(ref);
    EXPECT_EQ(topic_of(read(ref)).id, made.id);
  }
  EXPECT_EQ(read(id.substr(0, 3)).body,
            error("not_found", "no topic " + id.substr(0, 3), "list topics with `trov topic list`"));
  // The lookup trims blanks, as `%20search%20` showed, but the message repeats the decoded text
  // untrimmed, hence the two spaces before `nothing`.
  EXPECT_EQ(read("%20nothing%20").body,
            error("not_found", "no topic  nothing ", "list topics with `trov topic list`"));
  // An anonymous caller sees the topics of a public project only.
  EXPECT_EQ(get(kTopics, std::string()).status, 404);
  with_db([&](sql::Conn& c) -> db::ApiResult<void> {
    TROV_TRY(db::api(c.execute(R"(UPDATE projects SET rules = '{"public":true}' WHERE name = 'demo')")));
    return {};
  });
  EXPECT_EQ(topic_of(get(std::string(kTopics) + "/search", std::string())).id, made.id);

  // Names need not be unique, but a name read then has to choose.
  create(R"({"name":"search"})");
  Answer twice = read("search");
  EXPECT_EQ(twice.status, 409) << twice.body;
  EXPECT_NE(twice.body.find(R"("error":"ambiguous")"), std::string::npos) << twice.body;

  expect_post_refusals(kTopics, {
      {"anonymous", R"({"name":"x"})", std::string(), 401,
       error("unauthorized", "this needs a signed-in user", "run `trov login <url>`")},
      {"a blank name", R"({"name":"   "})", {}, 400, error("bad_request", "a topic name is 1 to 200 printable characters")},
      {"a tab inside the name", "{\"name\":\"a\\tb\"}", {}, 400,
       error("bad_request", "a topic name is 1 to 200 printable characters")},
      {"no name", R"({"description":"x"})", {}, 422, ""},
  });
  EXPECT_EQ(call("POST", kTopics, R"({"name":"by dev"})", "application/json", dev).status, 200);
  // search, docs, the second search and `by dev` make 4, so none of the refused requests left a
  // topic.
  EXPECT_EQ(listed_names().size(), 4u);
}

// Follows one topic through its changesets. submit makes the topic `shipping` from the name in its
// last argument, as no create call comes before the first read.
TEST_P(TopicRoutes, ATopicLeavesTheListWhenItsChangesetsLand) {
  const Uuid id = submit("in a topic", {added("a.txt", blobs[0])}, false, "shipping");
  api::TopicInfo t = topic_of(read("shipping"));
  ASSERT_EQ(t.changesets.size(), 1u);
  EXPECT_EQ(t.changesets[0].id, id);
  EXPECT_EQ(listed_names(), std::vector<std::string>{"shipping"});
  ASSERT_EQ(land(id), 1u);
  // A topic whose changesets have all landed is hidden from the list but can still be read by
  // name. One that never had a changeset is listed, as the test above shows.
  EXPECT_TRUE(listed_names().empty());
  EXPECT_TRUE(topic_of(read("shipping")).changesets.empty());
  submit("more", {added("docs/b.txt", blobs[1])}, false, "shipping");
  EXPECT_EQ(listed_names(), std::vector<std::string>{"shipping"});
}

TEST_P(TopicRoutes, PutCreatesOrChangesATopicAndItsDependencies) {
  // An unknown name is made, then the body applies to it.
  api::TopicInfo fresh = topic_of(put("fresh", R"({"description":"new"})"));
  EXPECT_EQ(fresh.name, "fresh");
  EXPECT_EQ(fresh.description, "new");
  // One PUT records two events, because the topic is first made from the name in the path and then
  // changed by the body.
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"topic.create", "topic.set"}));
  // An id that matches nothing is not taken as the name of a topic to make, so the answer is 404.
  const std::string unknown = Uuid::new_v4().to_string();
  EXPECT_EQ(put(unknown, "{}").body, error("not_found", "no topic " + unknown));

  api::TopicInfo a = create(R"({"name":"a"})"), b = create(R"({"name":"b"})"), c = create(R"({"name":"c"})");
  api::TopicInfo b_after_a = topic_of(put("b", R"({"after":["a"]})"));
  ASSERT_EQ(b_after_a.after.size(), 1u);
  EXPECT_EQ(b_after_a.after[0].id, a.id);
  // `before` is the same dependency seen from the other side: b lands after a, so a lands before
  // b.
  ASSERT_EQ(topic_of(read("a")).before.size(), 1u);
  topic_of(put("c", R"({"after":["b"]})"));

  Answer self = put("a", R"({"after":["a"]})");
  EXPECT_EQ(self.body, error("bad_request", "topic a can't land after itself"));
  // After the steps above c lands after b and b after a, so putting a after c would close the
  // loop, although c does not name a directly. The body also renames, to show that the whole
  // change is dropped.
  Answer cycle = put("a", R"({"name":"renamed","after":["c"]})");
  EXPECT_EQ(cycle.body, error("cycle", "topic c already lands after a; that would be a loop",
                              fmt::format("take that out first: `trov topic set {} --not-after {}`",
                                          c.id.to_string().substr(0, 8), a.id.to_string().substr(0, 8))
                                  .c_str()));
  // The refused change renamed nothing.
  EXPECT_EQ(topic_of(read(a.id.to_string())).name, "a");
  // Only the topic in the path is made when missing; an unknown name in `after` is refused.
  EXPECT_EQ(put("b", R"({"after":["nope"]})").status, 404);

  // Removals come first; dropping what is not listed changes nothing.
  api::TopicInfo b_again = topic_of(put("b", R"({"not_after":["c","a"],"after":["a"]})"));
  // b starts with [a]. Taking out c, which is absent, and a leaves [], and adding a gives [a]. In
  // the other order the list would end empty.
  ASSERT_EQ(b_again.after.size(), 1u);
  EXPECT_EQ(b_again.after[0].name, "a");
  EXPECT_TRUE(topic_of(put("b", R"({"not_after":["a"],"land_together":false})")).after.empty());
  EXPECT_FALSE(topic_of(read("b")).land_together);
}

// The name in the path is unknown, so the PUT would make the topic before the blank name is
// refused. The 404 and the missing events show that both steps are undone together.
TEST_P(TopicRoutes, ARefusedPutLeavesNoTopicBehind) {
  Answer bad = put("halfway", R"({"name":"   "})");
  EXPECT_EQ(bad.body, error("bad_request", "a topic name is 1 to 200 printable characters"));
  EXPECT_EQ(read("halfway").status, 404);
  EXPECT_TRUE(event_kinds().empty());
}

TEST_P(TopicRoutes, AnAttestedTopicLandsItsQueuedChangeset) {
  with_db([&](sql::Conn& c) -> db::ApiResult<void> {
    TROV_TRY(db::api(c.execute(R"(UPDATE projects SET rules = '{"required_attestations":["ci"]}' WHERE name = 'demo')")));
    return {};
  });
  const Uuid id = submit("needs ci", {added("a.txt", blobs[0])}, false, "release");
  Answer q = call("POST", fmt::format("/api/v1/projects/demo/changesets/{}/queue", id.to_string()),
                  R"({"queued":true})");
  ASSERT_EQ(q.status, 200) << q.body;
  auto waiting = json::from_str<api::ReadyInfo>(q.body);
  ASSERT_TRUE(waiting) << q.body;
  // Queuing does not need the changeset to be ready: it waits in the queue for the missing `ci`
  // attestation.
  EXPECT_FALSE(waiting->ready);
  EXPECT_TRUE(waiting->queued);

  const std::string path = std::string(kTopics) + "/release/attestations";
  // Only version 1 was submitted, so naming version 2 means the caller judged something other than
  // the topic's present state.
  Answer moved = call("POST", path,
                      fmt::format(R"({{"kind":"ci","passed":true,"changesets":[{{"id":"{}","version":2}}]}})",
                                  id.to_string()));
  EXPECT_EQ(moved.status, 409) << moved.body;
  EXPECT_NE(moved.body.find(R"("error":"topic_moved")"), std::string::npos) << moved.body;
  EXPECT_EQ(call("POST", path, R"({"kind":"ci","passed":true,"changesets":[]})", "application/json", std::string())
                .status,
            401);

  Answer done = call("POST", path,
                     fmt::format(R"({{"kind":"ci","passed":true,"title":"green","changesets":[{{"id":"{}","version":1}}]}})",
                                 id.to_string()));
  api::TopicInfo after = topic_of(done);
  ASSERT_EQ(after.checks.size(), 1u);
  EXPECT_EQ(after.checks[0].kind, "ci");
  EXPECT_EQ(after.checks[0].title, "green");
  // The queue ran after the attestation and landed the changeset.
  EXPECT_TRUE(after.changesets.empty());
  // An empty list alone would not tell a landed changeset from a lost one, so the state is read
  // from the database.
  std::string state;
  with_db([&](sql::Conn& c) -> db::ApiResult<void> {
    state = TROV_TRY(
        db::api(sql::query_row(c, "SELECT state FROM changesets WHERE id = ?1", {id.to_string()}, sql::decode_text)));
    return {};
  });
  EXPECT_EQ(state, "landed");
}

// ssh-keygen makes a key in the test's directory; `register_key` gives it to ann.
std::string make_key(const std::filesystem::path& file) {
  run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", file.string()});
  // The listing starts with the key size and then the fingerprint, so the second word is kept; it
  // stays empty if ssh-keygen printed nothing.
  std::istringstream line(run_program({"ssh-keygen", "-lf", file.string() + ".pub"}).out);
  std::string bits, fingerprint;
  line >> bits >> fingerprint;
  return fingerprint;
}

// ssh-keygen writes the signature beside the message as `message.sig`. The old one is removed
// first, so a failed run cannot pass off an earlier signature as its own. The namespace after -n
// is part of what is signed, so a verifier must name the same one.
std::string sign(const std::filesystem::path& key, const std::filesystem::path& dir, const std::string& text) {
  const auto message = dir / "message";
  std::ofstream(message, std::ios::binary) << text;
  std::filesystem::remove(dir / "message.sig");
  run_program({"ssh-keygen", "-Y", "sign", "-q", "-n", "trov-attestation", "-f", key.string(), message.string()});
  return read_text(dir / "message.sig");
}

TEST_P(TopicRoutes, SignedTopicAttestationsVerifyAgainstTheAttestersKeys) {
  const auto registered = dir_.path() / "registered", stranger = dir_.path() / "stranger";
  const std::string fingerprint = make_key(registered);
  ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << fingerprint;
  make_key(stranger);
  const Uuid id = submit("signed", {added("a.txt", blobs[0])}, false, "signed");
  std::string texts_v3;
  with_db([&](sql::Conn& c) -> db::ApiResult<void> {
    TROV_TRY(db::api(c.execute(
        "INSERT INTO signing_keys (user_id, public_key, fingerprint, algorithm, created_at) VALUES (1, ?1, ?2, "
        "'ssh-ed25519', 't')",
        {read_text(registered.string() + ".pub"), fingerprint})));
    auto content = TROV_TRY(db::api(db::version_content_hash(c, id, 1)));
    if (!content) return std::unexpected(db::bad_request("no content"));
    // The request carries only the signature, so the signed text has to match, value for value,
    // what the server builds from the body: same changeset, version, kind and outcome.
    texts_v3 = api::attestation_texts("demo", id, 1, *content, "ci", true, "", "")[0];
    return {};
  });
  const std::string path = std::string(kTopics) + "/signed/attestations";
  // The signature spans several lines; to_json quotes it and escapes the line breaks, which a JSON
  // string may not hold raw.
  auto body = [&](const std::string& signature) {
    return fmt::format(R"({{"kind":"ci","passed":true,"changesets":[{{"id":"{}","version":1,"signature":{}}}]}})",
                       id.to_string(), json::to_json(signature));
  };
  Answer refused = call("POST", path, body(sign(stranger, dir_.path(), texts_v3)));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("signature rejected: "), std::string::npos) << refused.body;
  // Here the key is registered but one character more was signed, whereas the case before had the
  // right text under an unknown key.
  Answer other_text = call("POST", path, body(sign(registered, dir_.path(), texts_v3 + "x")));
  EXPECT_EQ(other_text.status, 400) << other_text.body;
  EXPECT_TRUE(topic_of(read("signed")).checks.empty());

  api::TopicInfo t = topic_of(call("POST", path, body(sign(registered, dir_.path(), texts_v3))));
  ASSERT_EQ(t.checks.size(), 1u);
  EXPECT_EQ(t.checks[0].signed_by, std::optional<std::string>(fingerprint));
}

INSTANTIATE_TEST_SUITE_P(Both, TopicRoutes, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         sql::testing::backend_name);

}  // namespace
}  // namespace trov::test
