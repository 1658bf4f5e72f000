// Topic and changeset-edit handlers against canned answers: the bodies they
// send and what they print.

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/work/edit.h"
#include "cli/work/library.h"
#include "cli/work/topic.h"
#include "tests/cli/handler_fixture.h"
#include "tests/cli/work_fake_client.h"

namespace trov::cli::cmd_work {
namespace {

// Runs the topic, edit and archive handlers against a fake client and checks both sides of each
// call: the request that goes out and the Markdown that comes back. A test files its canned
// replies under a "METHOD path" key, calls a handler with ctx_, then reads `sent`, which the fake
// fills through a pointer. make_client copies the reply maps, so a reply has to be registered
// before the client is made. Requests are compared as whole strings, so key order and explicit
// nulls in a body count too.
const char* kA = "af13f842-1111-4222-8333-444455556666";
const char* kTopic = "{\"id\":\"abcdef01-0000-4000-8000-0000000000aa\",\"name\":\"search\",\"description\":\"\","
                     "\"land_together\":false,\"changesets\":[],\"after\":[],\"before\":[],\"checks\":[]}";

// A changeset as the server answers it.
json::Value answer(const char* id, const char* title, const char* state, const char* ns) {
  client::ChangesetInfo c;
  // The parse result is dereferenced unchecked, so `id` must be a well-formed UUID.
  c.id = *Uuid::parse(id);
  c.owner = "ana";
  c.title = title;
  c.state = state;
  c.namespace_ = ns;
  // A leading `~` marks a private namespace: "~ana" gives shared false, "team" gives true.
  c.shared = ns[0] != '~';
  return json::to_value(c);
}

// Answers sends from a map of "METHOD path" too, and keeps what was sent.
class Server : public work_test::FakeClient {
 public:
  std::map<std::string, json::Value> replies;
  // Not owned: it points at the fixture's `sent` and must be set before the first send, which
  // dereferences it unchecked.
  std::vector<std::string>* log = nullptr;
  client::Result<client::Response> send(std::string_view method, std::string_view path,
                                        const json::Value* body) override {
    std::string key = std::string(method) + " " + std::string(path);
    // Logged before the lookup, so a request without a reply still shows up in `sent`. A null body
    // leaves just the space after the path, which tells it apart from an empty object.
    log->push_back(key + " " + (body ? json::to_string(*body) : ""));
    auto it = replies.find(key);
    if (it == replies.end()) return std::unexpected(client::Error::user("unexpected " + key));
    return client::Response{200, it->second, {}};
  }
};

class WorkRequestsHandler : public HandlerTest {
 protected:
  std::unique_ptr<client::Client> make_client() override {
    auto s = std::make_unique<Server>();
    s->answers = answers;
    s->replies = replies;
    s->log = &sent;
    return s;
  }
  std::map<std::string, json::Value> answers, replies;
  std::vector<std::string> sent;
};

TEST_F(WorkRequestsHandler, TopicNewSeparatelySendsLandTogetherFalse) {
  replies["POST /projects/demo/topics"] = *json::parse(kTopic);
  // The true in the arguments reaches the body as land_together false.
  auto out = topic_new(ctx_, {"search", "", true});
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "POST /projects/demo/topics {\"name\":\"search\",\"description\":\"\",\"land_together\":false}");
  EXPECT_NE(out->markdown.find("Its changesets can land one at a time.\n"), std::string::npos);
  EXPECT_EQ(*out->value.find("name")->as_string(), "search");
}

TEST_F(WorkRequestsHandler, TopicSetSendsNullForWhatWasNotGiven) {
  replies["PUT /projects/demo/topics/search"] = *json::parse(kTopic);
  commands::topic::Set set;
  set.topic = "search";
  // An explicit false has to stay distinct from a value not given, which is sent as null.
  set.together = false;
  set.not_after = {"db"};
  auto out = topic_set(ctx_, set);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "PUT /projects/demo/topics/search "
            "{\"name\":null,\"description\":null,\"land_together\":false,\"not_after\":[\"db\"]}");
  // rfind with position 0 tests for a prefix: the text must start with this heading, and what
  // follows it is left open.
  EXPECT_EQ(out->markdown.rfind("## Topic **search** `abcdef01`\n\n", 0), 0u);
}

TEST_F(WorkRequestsHandler, ATopicAsTypedStaysOneSegmentOfThePath) {
  // Slashes are escaped so the typed name can't add segments. The dots of "../../users" may then
  // stay, but a bare ".." is escaped as well, because URL handling would otherwise resolve it as
  // the parent path.
  replies["PUT /projects/demo/topics/..%2F..%2Fusers"] = *json::parse(kTopic);
  replies["PUT /projects/demo/topics/%2E%2E"] = *json::parse(kTopic);
  for (const char* typed : {"../../users", ".."}) {
    commands::topic::Set set;
    set.topic = typed;
    EXPECT_TRUE(topic_set(ctx_, set)) << typed;
  }
  ASSERT_EQ(sent.size(), 2u);
  // No not_after key here: unlike the other fields, it is left out when nothing was given for it.
  const std::string unset = " {\"name\":null,\"description\":null,\"land_together\":null}";
  EXPECT_EQ(sent[0], "PUT /projects/demo/topics/..%2F..%2Fusers" + unset);
  EXPECT_EQ(sent[1], "PUT /projects/demo/topics/%2E%2E" + unset);
}

TEST_F(WorkRequestsHandler, EditOfAServerChangesetPatchesIt) {
  std::string path = std::string("/projects/demo/changesets/") + kA;
  replies["PATCH " + path] = answer(kA, "New", "active", "~ana");
  commands::Edit e;
  e.id = kA;
  e.title = "New";
  // An empty topic was still given, so it goes out as "" and not as the null of an unset field.
  e.topic = "";
  auto out = edit(ctx_, e);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "PATCH " + path +
                         " {\"title\":\"New\",\"description\":null,\"topic\":\"\",\"namespace\":null,\"history\":false}");
  EXPECT_EQ(out->markdown, "Updated `af13f842` **New** — in `~ana` (private).");
}

TEST_F(WorkRequestsHandler, ArchivePostsAnEmptyObject) {
  std::string path = std::string("/projects/demo/changesets/") + kA + "/archive";
  replies["POST " + path] = answer(kA, "Old", "archived", "team");
  auto out = archive(ctx_, kA);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "POST " + path + " {}");
  EXPECT_EQ(out->markdown, "Archived `af13f842` Old.");
}

}  // namespace
}  // namespace trov::cli::cmd_work
