// Submitting a changeset and landing it, through the real `trov serve` on
// loopback, on both back ends.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "api/bodies.h"
#include "api/changeset_records.h"
#include "api/land.h"
#include "core/json_record.h"
#include "lib/http_client.h"
#include "server/db/projects.h"
#include "server/db/users.h"
#include "server/store/conn_store.h"
#include "server/store/objects.h"
#include "tests/db/db_fixture.h"
#include "tests/http/serve_process.h"

namespace trov::test {
namespace {

using sql::testing::Backend;
using sql::testing::PgDatabase;

struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
};

FileChange added(const std::string& path, const Hash& blob) {
  FileChange c;
  c.path = path;
  c.new_ = FileRef{blob, false, false, std::nullopt};
  return c;
}

// `trov serve init` (admin ann), ann's project demo holding two blobs, then
// the server on that database.
class LandRoutes : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::vector<std::string> db_args;
    if (GetParam() == Backend::Postgres) {
      pg_ = PgDatabase::create();
      if (!pg_) GTEST_SKIP() << "TROV_TEST_PG_URL is not set";
      db_args = {"--database", pg_->url()};
    }
    auto token = serve_init(data(), db_args);
    ASSERT_TRUE(token) << token.error();
    admin = *token;

    with_db([&](sql::Conn& c) -> db::ApiResult<void> {
      int64_t ann = TROV_TRY(db::user_id_by_name(c, "ann"));
      db::Caller owner = db::testing::person(ann, "ann", Role::Admin, true);
      int64_t project = TROV_TRY(db::create_project(c, owner, "demo", ""));
      auto tx = TROV_TRY(db::api(c.begin()));
      db::ConnObjects objects(c);
      db::ProjectStore store(objects, project);
      for (const char* text : {"alpha\n", "beta\n"}) {
        auto id = store.put_blob(std::string(text));
        if (!id) return std::unexpected(db::internal(sql::DbError::other(id.error().display())));
        blobs.push_back(*id);
      }
      TROV_TRY(db::api(tx.commit()));
      return {};
    });
    server_ = std::make_unique<ServeProcess>(dir_.path(), db_args);
    ASSERT_NE(server_->port(), 0) << server_->stderr_text();
  }

  std::filesystem::path data() const { return dir_.path() / "data"; }

  template <class F>
  void with_db(F&& work) {
    auto d = db::open(data(), pg_ ? std::optional<std::string>(pg_->url()) : std::nullopt);
    ASSERT_TRUE(d) << d.error().display();
    auto r = sql::run_blocking(*d, sql::StopContext::worker(), false,
                               [&](sql::Conn& c) -> sql::DbResult<db::ApiResult<void>> { return work(c); });
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(*r) << r->error().message;
  }

  Answer call(const std::string& method, const std::string& path, const std::optional<std::string>& body,
              const char* content_type = "application/json") {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + admin};
    if (body) args.insert(args.end(), {"-H", std::string("Content-Type: ") + content_type, "--data-binary", *body});
    args.push_back(server_->url(path));
    auto r = curl(args);
    return Answer{status_of(r.out), body_of(r.out), header_of(r.out, "content-type").value_or("")};
  }

  // The body of a submit of both blobs as new files, ready to land.
  std::string submit_body() const {
    api::SubmitChangeset s;
    s.title = "two files";
    s.changes = {added("a.txt", blobs[0]), added("docs/b.txt", blobs[1])};
    s.draft = false;
    return json::to_json(s);
  }

  static std::string error(const char* code, const std::string& message, const char* hint = nullptr) {
    std::string out = fmt::format(R"({{"error":"{}","message":{})", code, json::to_json(message));
    if (hint) out += fmt::format(R"(,"hint":{})", json::to_json(std::string(hint)));
    return out + "}";
  }

  TempDir dir_;
  std::unique_ptr<PgDatabase> pg_;
  std::unique_ptr<ServeProcess> server_;
  std::string admin;
  std::vector<Hash> blobs;
};

// The client's own HTTP layer reads the server's answer to a push, and a
// push that says nothing of the draft flag leaves it as it was.
TEST_P(LandRoutes, TheClientPushesVersionsAndLeavesTheDraftFlagItDoesNotSend) {
  auto client = client::HttpClient::make(server_->url(""), admin, "human", std::nullopt);
  ASSERT_TRUE(client) << client.error().display();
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

  s.parent_version = 1;
  s.draft.reset();
  s.changes.push_back(added("docs/b.txt", blobs[1]));
  auto second = (*client)->push_version("demo", id, s);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->version, 2u);
  EXPECT_TRUE(second->draft);
}

TEST_P(LandRoutes, ASubmittedChangesetLandsAsTheFirstRevision) {
  const Uuid id = Uuid::new_v4();
  Answer put = call("PUT", "/api/v1/projects/demo/changesets/" + id.to_string(), submit_body());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.content_type, "application/json");
  auto submitted = json::from_str<api::SubmitResult>(put.body);
  ASSERT_TRUE(submitted) << put.body;
  EXPECT_EQ(submitted->changeset.id, id);
  EXPECT_EQ(submitted->changeset.version, 1u);
  EXPECT_EQ(submitted->changeset.title, "two files");
  EXPECT_TRUE(submitted->missing.empty());
  EXPECT_NE(put.body.find(R"("missing":[])"), std::string::npos) << put.body;

  Answer landed = call("POST", "/api/v1/projects/demo/land", fmt::format(R"({{"changesets":["{}"]}})", id.to_string()));
  ASSERT_EQ(landed.status, 200) << landed.body;
  EXPECT_EQ(landed.content_type, "application/json");
  EXPECT_TRUE(std::regex_search(landed.body, std::regex(R"(^\{"seq":1,"tree":"[0-9a-f]+","landed":\[\{"id":")")))
      << landed.body;
  auto result = json::from_str<api::LandResult>(landed.body);
  ASSERT_TRUE(result) << landed.body;
  EXPECT_EQ(result->seq, 1u);
  EXPECT_NE(result->tree, Hash{});
  ASSERT_EQ(result->landed.size(), 1u);
  EXPECT_EQ(result->landed[0].id, id);
  EXPECT_EQ(result->landed[0].title, "two files");
  EXPECT_EQ(result->landed[0].owner, "ann");
  EXPECT_EQ(result->files_changed, 2u);
  EXPECT_EQ(result->rebased, 0u);
  EXPECT_TRUE(result->newly_conflicted.empty());
  EXPECT_TRUE(result->tasks_completed.empty());

  // The same changeset a second time is refused and makes no revision.
  Answer again = call("POST", "/api/v1/projects/demo/land", fmt::format(R"({{"changesets":["{}"]}})", id.to_string()));
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_NE(again.body.find(R"("error":"landed")"), std::string::npos) << again.body;
}

TEST_P(LandRoutes, RefusalsBeforeAndFromTheOperations) {
  const Uuid id = Uuid::new_v4();
  const std::string full = id.to_string();
  const std::string prefix = full.substr(0, 8);
  struct Case {
    const char* name;
    std::string method, path;
    std::optional<std::string> body;
    const char* content_type;
    int status;
    std::string answer;  // the whole JSON body, or the start of a plain-text one
    bool json;
  };
  const std::string changeset = "/api/v1/projects/demo/changesets/";
  const Case cases[] = {
      {"submit with an id prefix", "PUT", changeset + prefix, submit_body(), "application/json", 400,
       error("bad_request", "submit needs a full changeset uuid"), true},
      {"a bad body comes before the prefix", "PUT", changeset + prefix, "{", "application/json", 400,
       "Failed to parse the request body as JSON", false},
      {"submit without the JSON content type", "PUT", changeset + full, submit_body(), "text/plain", 415,
       "Expected request with `Content-Type: application/json`", false},
      {"submit to an unknown project", "PUT", "/api/v1/projects/nope/changesets/" + full, submit_body(),
       "application/json", 404, "", true},
      {"land naming nothing", "POST", "/api/v1/projects/demo/land", "{}", "application/json", 400,
       error("bad_request", "nothing to land", "name changesets or use --topic"), true},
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
      EXPECT_EQ(a.body.rfind(c.answer, 0), 0u) << a.body;
    }
  }
  // None of the refusals stored the changeset: it is still new to a submit,
  // whose id may be written in upper case without hyphens.
  std::string upper;
  for (char ch : full)
    if (ch != '-') upper += char(std::toupper(static_cast<unsigned char>(ch)));
  Answer put = call("PUT", changeset + upper, submit_body());
  ASSERT_EQ(put.status, 200) << put.body;
  auto submitted = json::from_str<api::SubmitResult>(put.body);
  ASSERT_TRUE(submitted) << put.body;
  EXPECT_EQ(submitted->changeset.id, id);
  EXPECT_EQ(submitted->changeset.version, 1u);
}

INSTANTIATE_TEST_SUITE_P(Both, LandRoutes, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         sql::testing::backend_name);

}  // namespace
}  // namespace trov::test
