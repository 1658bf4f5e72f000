// Creating, listing and reading projects through the real `trov serve` on
// loopback, on both back ends.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "api/identity.h"
#include "api/project.h"
#include "core/json_record.h"
#include "server/db/projects.h"
#include "server/db/tokens.h"
#include "server/db/users.h"
#include "tests/db/db_fixture.h"
#include "tests/http/served_db.h"

namespace trov::test {
namespace {

using sql::testing::Backend;
using sql::testing::PgDatabase;

// `trov serve init` (admin ann), then bob (no admin) with a full token, the
// projects hidden and shared of ann with bob a reader of shared; then the
// server on that database.
class ProjectRoutes : public ServedDbTest {
 protected:
  // The projects and bob are in the database before the server starts, so each request of a test
  // meets the finished setup. The order matters: init_db makes ann, whom the block below looks up
  // by name, and the server comes last.
  void SetUp() override {
    init_db();
    // A skip or a fatal assertion inside a helper leaves only that helper, so SetUp has to look
    // for both itself before it goes on.
    if (IsSkipped() || HasFatalFailure()) return;

    // TROV_TRY leaves the lambda at the first error, so no row is written with an id that was not
    // made. hidden gets no members row for bob, which is what keeps it out of his sight in the
    // tests; shared gets one with the role read.
    with_db([&](sql::Conn& c) -> db::ApiResult<void> {
      int64_t ann = TROV_TRY(db::user_id_by_name(c, "ann"));
      db::Caller owner = db::testing::person(ann, "ann", Role::Admin, true);
      TROV_TRY(db::create_project(c, owner, "hidden", ""));
      int64_t shared = TROV_TRY(db::create_project(c, owner, "shared", ""));
      int64_t bob_id = TROV_TRY(db::create_user(c, "bob", false));
      bob = TROV_TRY(db::api(db::insert_full_token(c, bob_id, "bob's")));
      TROV_TRY(db::api(c.execute("INSERT INTO members (project_id, user_id, role) VALUES (?1, ?2, 'read')",
                                 {shared, bob_id})));
      return {};
    });
    if (HasFatalFailure()) return;
    start_server();
  }

  // A new token of ann's made from a CreateToken body.
  std::string make_token(const std::string& body) {
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value. When
    // the request fails, the failure is recorded and the caller gets an empty string.
    Answer a = call("POST", "/api/v1/tokens", admin, body);
    EXPECT_EQ(a.status, 200) << body << " -> " << a.body;
    auto issued = json::from_str<api::IssuedToken>(a.body);
    EXPECT_TRUE(issued) << a.body;
    return issued ? issued->token : std::string();
  }

  // The names stay in the order the server sent them, so comparing the result checks the order of
  // the list too. std::nullopt asks as a caller without a token.
  std::vector<std::string> listed(const std::optional<std::string>& token) {
    Answer a = call("GET", "/api/v1/projects", token);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.content_type, "application/json");
    auto list = json::from_str<std::vector<api::ProjectInfo>>(a.body);
    EXPECT_TRUE(list) << a.body;
    std::vector<std::string> names;
    if (list)
      for (const auto& p : *list) names.push_back(p.name);
    return names;
  }

  // bob's full token, filled by SetUp; tests pass it where they would pass admin, to act as a user
  // who is no server admin.
  std::string bob;
};

// A regular expression, not plain JSON: brackets and braces are escaped because it is joined into
// a larger pattern. The order of the fields counts, so a rule field that is added or moved in the
// answer has to change here as well.
const char kDefaultRules[] =
    R"("rules":\{"required_attestations":\[\],"path_owners":\[\],"protected_refs":\[\],"shared_to_land":false,)"
    R"("public":false,"approvals":0,"path_rules":\[\],"signed_attestations":false\})";

TEST_P(ProjectRoutes, TheServerAdminCreatesAndEveryoneReadsWhatTheyMay) {
  Answer made = call("POST", "/api/v1/projects", admin, R"({"name":"web","description":"  the site "})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.content_type, "application/json");
  // Only created_at is left open; the rest must match to the letter, and regex_match takes the
  // whole body, so an extra field fails. The two spaces on either side of the description must
  // survive: creation keeps them, while the PUT in the next test trims.
  std::regex whole(std::string(R"(\{"name":"web","description":"  the site ","created_at":"[0-9T:-]+Z",)"
                               R"("tip":0,"role":"admin",)") +
                   kDefaultRules + R"(\})");
  EXPECT_TRUE(std::regex_match(made.body, whole)) << made.body;

  // Read back, the same record; without a description it is empty.
  EXPECT_EQ(call("GET", "/api/v1/projects/web", admin).body, made.body);
  Answer plain = call("POST", "/api/v1/projects", admin, R"({"name":"api"})");
  ASSERT_EQ(plain.status, 200) << plain.body;
  auto info = json::from_str<api::ProjectInfo>(plain.body);
  ASSERT_TRUE(info) << plain.body;
  EXPECT_EQ(info->description, "");
  EXPECT_EQ(info->role, Role::Admin);

  // Every project for the server admin, in name order; a member sees only
  // the project it belongs to, an anonymous caller none.
  EXPECT_EQ(listed(admin), (std::vector<std::string>{"api", "hidden", "shared", "web"}));
  EXPECT_EQ(listed(bob), std::vector<std::string>{"shared"});
  EXPECT_EQ(listed(std::nullopt), std::vector<std::string>{});
  auto shared = json::from_str<api::ProjectInfo>(call("GET", "/api/v1/projects/shared", bob).body);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->role, Role::Read);

  const char* list_hint = "list your projects with `trov project list`";
  // The same answer serves a project that does not exist and one the caller may not see, so bob
  // cannot learn from it that hidden is there.
  auto missing = [&](const char* name) {
    return error_json("not_found", fmt::format("no project named \"{}\"", name), list_hint);
  };
  // ann is a server admin, but a token of scope write does not carry that right: its case below
  // expects the same refusal as bob's.
  std::string write = make_token(R"({"scope":"write"})");
  const std::string server_admin = error_json("forbidden", "this needs a server admin");
  struct Case {
    const char* name;
    std::string method, path;
    std::optional<std::string> token, body;
    int status;
    std::string answer;  // the whole JSON answer, or empty for a plain-text refusal
  };
  // The "name taken" case relies on web having been created above. A missing field is well-formed
  // JSON of the wrong shape and gives 422, while broken JSON gives 400. In the last case the path
  // must be split before %2F is decoded; acme%2Fweb then arrives as the one name acme/web, which
  // the message repeats.
  const Case cases[] = {
      {"a user who is no server admin", "POST", "/api/v1/projects", bob, R"({"name":"mine"})", 403, server_admin},
      {"no token", "POST", "/api/v1/projects", {}, R"({"name":"mine"})", 403, server_admin},
      {"the admin through a write token", "POST", "/api/v1/projects", write, R"({"name":"mine"})", 403,
       server_admin},
      {"a name taken", "POST", "/api/v1/projects", admin, R"({"name":"web"})", 409,
       R"({"error":"exists","message":"project \"web\" already exists","detail":{"name":"web"}})"},
      {"no name", "POST", "/api/v1/projects", admin, R"({"description":"x"})", 422, ""},
      {"not JSON", "POST", "/api/v1/projects", admin, "{", 400, ""},
      {"private to a user without a role", "GET", "/api/v1/projects/hidden", bob, {}, 404, missing("hidden")},
      {"private to an anonymous caller", "GET", "/api/v1/projects/web", {}, {}, 404, missing("web")},
      {"no such project", "GET", "/api/v1/projects/nowhere", admin, {}, 404, missing("nowhere")},
      {"a slash written %2F reaches the name whole", "GET", "/api/v1/projects/acme%2Fweb", admin, {}, 404,
       missing("acme/web")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call(c.method, c.path, c.token, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // JSON refusals are compared whole. The two bodies that cannot be read as a request are
    // answered in plain text, whose wording is not pinned here, so only the content type is
    // checked.
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer);
      EXPECT_EQ(a.content_type, "application/json");
    } else {
      EXPECT_TRUE(a.content_type.starts_with("text/plain")) << a.content_type;
    }
  }
  // A refused name is refused by the operation.
  Answer bad = call("POST", "/api/v1/projects", admin, R"({"name":"-bad"})");
  EXPECT_EQ(bad.status, 400) << bad.body;

  // Refusals wrote nothing; each creation is one event.
  EXPECT_EQ(listed(admin), (std::vector<std::string>{"api", "hidden", "shared", "web"}));
  // Stop the server before opening its database directly, so that the query reads a settled state
  // with no request still running.
  server().stop(SIGTERM);
  with_db([&](sql::Conn& c) -> db::ApiResult<void> {
    auto names = TROV_TRY(db::api(sql::query_all(
        c,
        "SELECT detail FROM events WHERE kind = 'project.create' AND user_id > 0 ORDER BY id",
        {}, [](const sql::Row& r) { return r.get_string(0); })));
    // Ordered by id, web comes before api. hidden and shared were made in SetUp without a request
    // and are not expected here, and a refused creation that still logged an event would show up
    // as an extra entry.
    EXPECT_EQ(names, (std::vector<std::string>{R"({"name":"web"})", R"({"name":"api"})"}));
    return {};
  });
}

// The administration routes in one sequence on the project "shared" (ann
// its admin, bob a reader): each step's status and a part of its answer.
TEST_P(ProjectRoutes, AdminsManageMembersRolesNamespacesViewsAndMoves) {
  const std::string P = "/api/v1/projects/shared";
  // In several steps the answer differs from the body on purpose. The view is named front after
  // the path, not other after the body; ./src/ and /docs become src and docs; the server URL loses
  // both trailing slashes; the description loses its outer whitespace.
  struct Step {
    const char* name;
    std::string method, path;
    std::optional<std::string> token, body;
    int status;
    std::string part;  // a part of the answer
  };
  // The steps build on each other, so their order must stay. bob goes from reader to developer to
  // reviewer: he is refused first as a viewer and then as a developer, and reviewer cannot be
  // deleted once he holds it, which is also why the role list counts 1 member. The pause begun by
  // the moving state lasts until the step that sets it to none, so a change placed between the two
  // would get 409.
  const Step steps[] = {
      {"members in name order", "GET", P + "/members", bob, {}, 200,
       R"([{"user":"ann","role":"admin","role_name":"admin",)"},
      {"a reader cannot change members", "POST", P + "/members", bob, R"({"user":"bob","role":"admin"})", 403,
       R"("message":"you are a viewer of shared; this needs admin")"},
      {"a body without user", "POST", P + "/members", admin, R"({"role":"admin"})", 422, "Failed to deserialize"},
      {"a bad token before a bad body", "POST", P + "/members", std::string("trov_nope"), "{", 401,
       "invalid or revoked token"},
      {"developer with spaces is the write level", "POST", P + "/members", admin,
       R"({"user":"bob","role":"  developer "})", 200, R"({"user":"bob","role":"write","role_name":"developer")"},
      {"a developer may not change rules", "PUT", P + "/rules", bob, R"({})", 403, "this needs admin"},
      {"rules replaced by the admin", "PUT", P + "/rules", admin,
       R"({"required_attestations":["ci"],"path_owners":[],"protected_refs":[],"shared_to_land":false,"public":false,"approvals":1,"path_rules":[],"signed_attestations":false})",
       200, R"("rules":{"required_attestations":["ci"],)"},
      {"Admin is no role word", "POST", P + "/members", admin, R"({"user":"bob","role":"Admin"})", 404,
       "no role Admin in this project"},
      {"the only admin stays admin", "POST", P + "/members", admin, R"({"user":"ann","role":"viewer"})", 409,
       R"("error":"last_admin")"},
      {"a custom role", "PUT", P + "/roles/reviewer", admin,
       R"({"abilities":["approve","check"],"description":"reads and approves"})", 200,
       R"({"name":"reviewer","abilities":["approve","check"],"description":"reads and approves","builtin":false,"members":0})"},
      {"a built-in word is no custom role", "PUT", P + "/roles/viewer", admin, R"({"abilities":[]})", 409,
       R"("error":"builtin_role")"},
      {"an unknown ability", "PUT", P + "/roles/x", admin, R"({"abilities":["fly"]})", 422, "Failed to deserialize"},
      {"the custom role given", "POST", P + "/members", admin, R"({"user":"bob","role":"reviewer"})", 200,
       R"("role_name":"reviewer")"},
      {"a role held cannot go", "DELETE", P + "/roles/reviewer", admin, {}, 409, "bob"},
      {"the role list counts its member", "GET", P + "/roles", bob, {}, 200, R"("builtin":false,"members":1)"},
      {"the team namespace and the caller's own", "GET", P + "/namespaces", admin, {}, 200, R"("name":"~ann")"},
      {"a sub-namespace", "PUT", P + "/namespaces/team%2Fbackend", admin,
       R"({"grants":[{"principal":"user:bob","access":"write"}]})", 200, R"("name":"team/backend")"},
      {"grants are read or write", "PUT", P + "/namespaces/ops", admin,
       R"({"grants":[{"principal":"members","access":"admin"}]})", 400, "namespace grants are read or write"},
      {"no namespace to remove", "DELETE", P + "/namespaces/nowhere%2Fdeep", admin, {}, 404, "no namespace nowhere/deep"},
      {"a namespace removed", "DELETE", P + "/namespaces/team%2Fbackend", admin, {}, 200,
       R"({"deleted":"team/backend"})"},
      {"views are normalised", "PUT", P + "/views/front", admin, R"({"name":"other","paths":["./src/","/docs"]})", 200,
       R"({"name":"front","paths":["src","docs"]})"},
      {"an empty path", "PUT", P + "/views/root", admin, R"({"name":"root","paths":["/"]})", 400, "empty path"},
      {"views need code", "PUT", P + "/views/front", std::nullopt, R"({"name":"x","paths":["a"]})", 404, ""},
      {"the views", "GET", P + "/views", bob, {}, 200, R"([{"name":"front","paths":["src","docs"]}])"},
      {"no such view", "DELETE", P + "/views/back", admin, {}, 404, "no view named back"},
      {"a description", "PUT", P, admin, R"({"description":" the shared tree\n"})", 200,
       R"("description":"the shared tree")"},
      {"a description with a tab", "PUT", P, admin, R"({"description":"a\tb"})", 400,
       "descriptions are at most 1000 characters of text"},
      {"a move needs a server URL", "PUT", P + "/move", admin, R"({"state":"moving"})", 400,
       R"(\"\" is not a server URL)"},
      {"a move under way", "PUT", P + "/move", admin,
       R"({"state":"moving","server":"https://new.example//","project":"web"})", 200,
       R"({"state":"moving","server":"https://new.example","project":"web"})"},
      {"changes pause while it moves", "PUT", P, admin, R"({})", 409, R"("error":"project_moving")"},
      {"reads go on", "GET", P + "/members", admin, {}, 200, R"("user":"bob")"},
      {"the move withdrawn", "PUT", P + "/move", admin, R"({"state":"none"})", 200, "null"},
      {"changes go on again", "PUT", P, admin, R"({})", 200, R"("description":"the shared tree")"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Answer a = call(s.method, s.path, s.token, s.body);
    EXPECT_EQ(a.status, s.status) << a.body;
    // find returns 0 for an empty string, so a step with an empty part checks the status only.
    EXPECT_NE(a.body.find(s.part), std::string::npos) << a.body;
  }
  // Refusals wrote nothing: one member change per accepted step.
  server_->stop(SIGTERM);
  with_db([&](sql::Conn& c) -> db::ApiResult<void> {
    // Just these five kinds are selected, so the steps on views and descriptions leave no trace in
    // the list below.
    auto kinds = TROV_TRY(db::api(sql::query_all(
        c, "SELECT kind FROM events WHERE kind IN ('member.set', 'rules.set', 'role.set', 'namespace.set', 'project.move') ORDER BY id",
        {}, [](const sql::Row& r) { return r.get_string(0); })));
    // Traced through the steps: bob made developer, the rules replaced, reviewer defined, bob made
    // reviewer, team/backend set, then the move begun and withdrawn. A new accepted step of one of
    // these kinds needs its entry here, at its place in the order.
    EXPECT_EQ(kinds, (std::vector<std::string>{"member.set", "rules.set", "role.set", "member.set", "namespace.set",
                                               "project.move", "project.move"}));
    return {};
  });
}

// Each TEST_P above runs once per back end, with backend_name giving the suffix of the test's
// name. Expected answers must therefore be the same on SQLite and Postgres.
INSTANTIATE_TEST_SUITE_P(Both, ProjectRoutes, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         sql::testing::backend_name);

}  // namespace
}  // namespace trov::test
