// Submitting a changeset and landing it, through the real `trov serve` on
// loopback, on both back ends.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <regex>
#include <string>

#include "api/changeset_records.h"
#include "api/land.h"
#include "core/json_record.h"
#include "tests/http/serve_process.h"
#include "tests/http/served_demo.h"
#include "tests/temp_dir.h"
#include "lib/http_client.h"

namespace trov::test {
namespace {

using LandRoutes = ServedDemo;

// The client's own HTTP layer reads the server's answer to a push, and a
// push that says nothing of the draft flag leaves it as it was.
TEST_P(LandRoutes, TheClientPushesVersionsAndLeavesTheDraftFlagItDoesNotSend) {
  // Points the client at the server under test, so both sides of the JSON format are checked
  // against each other.
  auto client = client::HttpClient::make(server_->url(""), admin, "human", std::nullopt);
  ASSERT_TRUE(client) << client.error().display();
  // The id is chosen on the client's side. The first push under it creates the changeset as
  // version 1.
  const Uuid id = Uuid::new_v4();
  api::SubmitChangeset s;
  s.title = "two files";
  s.changes = {added("a.txt", blobs[0])};
  s.draft = true;
  auto first = (*client)->push_version("demo", id, s);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->id, id);
  EXPECT_EQ(first->version, 1u);
  EXPECT_TRUE(first->draft);

  // Names the version that this push builds on.
  s.parent_version = 1;
  // Unset is not the same as false: the flag is not sent at all, and the answer must still say
  // draft.
  s.draft.reset();
  // The list still holds a.txt, so the second version sends both files and not just the new one.
  s.changes.push_back(added("docs/b.txt", blobs[1]));
  auto second = (*client)->push_version("demo", id, s);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->version, 2u);
  EXPECT_TRUE(second->draft);
}

TEST_P(LandRoutes, ASubmittedChangesetLandsAsTheFirstRevision) {
  // Goes through plain HTTP and not the client, so the exact text of the answers can be checked.
  const Uuid id = Uuid::new_v4();
  Answer put = call("PUT", "/api/v1/projects/demo/changesets/" + id.to_string(), submit_body());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.content_type, "application/json");
  auto submitted = json::from_str<api::SubmitResult>(put.body);
  ASSERT_TRUE(submitted) << put.body;
  EXPECT_EQ(submitted->changeset.id, id);
  EXPECT_EQ(submitted->changeset.version, 1u);
  EXPECT_EQ(submitted->changeset.title, "two files");
  // Nothing is missing because the content of both files is already on the server.
  EXPECT_TRUE(submitted->missing.empty());
  // The raw text is checked as well, since the decoded record may not show whether the empty list
  // was sent or left out.
  EXPECT_NE(put.body.find(R"("missing":[])"), std::string::npos) << put.body;

  Answer landed = call("POST", "/api/v1/projects/demo/land", fmt::format(R"({{"changesets":["{}"]}})", id.to_string()));
  ASSERT_EQ(landed.status, 200) << landed.body;
  EXPECT_EQ(landed.content_type, "application/json");
  // Pins the order of the first members and the sequence number 1 of a project's first landing.
  // The tree hash may be any hex text.
  EXPECT_TRUE(std::regex_search(landed.body, std::regex(R"(^\{"seq":1,"tree":"[0-9a-f]+","landed":\[\{"id":")")))
      << landed.body;
  auto result = json::from_str<api::LandResult>(landed.body);
  ASSERT_TRUE(result) << landed.body;
  EXPECT_EQ(result->seq, 1u);
  // A hash equal to the default would mean that the field was never filled in.
  EXPECT_NE(result->tree, Hash{});
  ASSERT_EQ(result->landed.size(), 1u);
  EXPECT_EQ(result->landed[0].id, id);
  EXPECT_EQ(result->landed[0].title, "two files");
  EXPECT_EQ(result->landed[0].owner, "ann");
  // One for each file of the submitted changeset. With no earlier revision there is nothing to
  // rebase over or conflict with.
  EXPECT_EQ(result->files_changed, 2u);
  EXPECT_EQ(result->rebased, 0u);
  EXPECT_TRUE(result->newly_conflicted.empty());
  EXPECT_TRUE(result->tasks_completed.empty());

  // The same changeset a second time is refused and makes no revision.
  Answer again = call("POST", "/api/v1/projects/demo/land", fmt::format(R"({{"changesets":["{}"]}})", id.to_string()));
  // 409 and not 404: the changeset is still known, but its state rules out a second landing.
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_NE(again.body.find(R"("error":"landed")"), std::string::npos) << again.body;
}

TEST_P(LandRoutes, RefusalsBeforeAndFromTheOperations) {
  // Stays unknown to the server through the whole table. The submit at the end relies on that.
  const Uuid id = Uuid::new_v4();
  const std::string full = id.to_string();
  // The part of the uuid before its first hyphen.
  const std::string prefix = full.substr(0, 8);
  struct Case {
    const char* name;
    std::string method, path;
    std::optional<std::string> body;
    const char* content_type;
    int status;
    std::string answer;  // the whole JSON body, or the start of a plain-text one
    // Chooses the comparison: a JSON answer must match whole, a plain-text one only at its start.
    // An empty JSON answer checks the status and content type alone.
    bool json;
  };
  const std::string changeset = "/api/v1/projects/demo/changesets/";
  // The row with "{" has two faults, and the answer shows that the body is read before the id is
  // judged. An id prefix gets 400 in the path of a submit but 422 in the body of a land, where it
  // already fails as a value of the wrong type. An empty land request is well formed, so its
  // refusal comes from the operation and carries a hint.
  const Case cases[] = {
      {"submit with an id prefix", "PUT", changeset + prefix, submit_body(), "application/json", 400,
       error_json("bad_request", "submit needs a full changeset uuid"), true},
      {"a bad body comes before the prefix", "PUT", changeset + prefix, "{", "application/json", 400,
       "Failed to parse the request body as JSON", false},
      {"submit without the JSON content type", "PUT", changeset + full, submit_body(), "text/plain", 415,
       "Expected request with `Content-Type: application/json`", false},
      {"submit to an unknown project", "PUT", "/api/v1/projects/nope/changesets/" + full, submit_body(),
       "application/json", 404, "", true},
      {"land naming nothing", "POST", "/api/v1/projects/demo/land", "{}", "application/json", 400,
       error_json("bad_request", "nothing to land", "name changesets or use --topic"), true},
      {"land of an id prefix", "POST", "/api/v1/projects/demo/land", fmt::format(R"({{"changesets":["{}"]}})", prefix),
       "application/json", 422, "Failed to deserialize the JSON body into the target type: ", false},
      {"land of an unknown changeset", "POST", "/api/v1/projects/demo/land",
       fmt::format(R"({{"changesets":["{}"]}})", full), "application/json", 404, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call(c.method, c.path, c.body, c.content_type);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.json) {
      EXPECT_EQ(a.content_type, "application/json");
      if (!c.answer.empty()) {
        EXPECT_EQ(a.body, c.answer);
      }
    } else {
      // True only if the body begins with the expected text. What follows it, such as the parser's
      // own detail, is left open.
      EXPECT_EQ(a.body.rfind(c.answer, 0), 0u) << a.body;
    }
  }
  // None of the refusals stored the changeset: it is still new to a submit,
  // whose id may be written in upper case without hyphens.
  std::string upper;
  // Turns the 36 characters into 32. The cast is needed because toupper is undefined for negative
  // values.
  for (char ch : full)
    if (ch != '-') upper += char(std::toupper(static_cast<unsigned char>(ch)));
  Answer put = call("PUT", changeset + upper, submit_body());
  ASSERT_EQ(put.status, 200) << put.body;
  auto submitted = json::from_str<api::SubmitResult>(put.body);
  ASSERT_TRUE(submitted) << put.body;
  // The server gives back the same id, so both spellings name one changeset. Version 1 shows that
  // nothing was stored before.
  EXPECT_EQ(submitted->changeset.id, id);
  EXPECT_EQ(submitted->changeset.version, 1u);
}

// With the journal on, the server says at start how much of the journal it
// applied past the database.
TEST(JournalServe, StartingSaysWhatTheJournalApplied) {
  // A fresh directory, so the journal holds nothing and the expected count is 0.
  TempDir dir;
  ::setenv("TROV_JOURNAL", "1", 1);
  // The process takes its environment when it starts, so the variable is set just before and
  // removed right after, to keep it from later tests.
  ServeProcess s(dir.path());
  ::unsetenv("TROV_JOURNAL");
  // Port 0 means that the server never came up, and its error output then tells why.
  ASSERT_NE(s.port(), 0) << s.stderr_text();
  EXPECT_NE(s.stderr_text().find("journal on; applied 0 entries it held past the database"), std::string::npos)
      << s.stderr_text();
  // The server has to end with exit code 0 on SIGTERM and not be killed by it.
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// Covers the LandRoutes tests only. The journal test above is a plain TEST and runs once.
INSTANTIATE_TEST_SUITE_P(Both, LandRoutes, ::testing::Values(sql::testing::Backend::Sqlite, sql::testing::Backend::Postgres),
                         sql::testing::backend_name);

}  // namespace
}  // namespace trov::test
