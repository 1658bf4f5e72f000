// Project access for callers: roles, abilities, scopes, organisations,
// custom roles and moves, on both back ends.

#include <gtest/gtest.h>

#include "server/db/access.h"
#include "tests/db/db_fixture.h"

namespace trov::db::testing {
namespace {

// ann (1) admin of priv, bob (2) server admin, carol (3) org owner of acme,
// dave (4) with a custom role on priv, erin (5) with an unknown org role.
constexpr const char* PEOPLE = R"SQL(
INSERT INTO users (name, is_admin, created_at) VALUES ('ann', 0, 't'), ('bob', 1, 't'), ('carol', 0, 't'),
  ('dave', 0, 't'), ('erin', 0, 't');
INSERT INTO orgs (name, created_by, verified_at, created_at) VALUES ('acme', 3, 't', 't');
INSERT INTO org_members (org_id, user_id, role, created_at) VALUES (1, 3, 'owner', 't'), (1, 5, 'superuser', 't');
INSERT INTO projects (name, rules, created_by, created_at, org_id) VALUES
  ('pub', '{"public":true}', 1, 't', NULL),
  ('priv', '{"path_owners":[{"path":"docs","users":["dave"]}]}', 1, 't', 1),
  ('broken', '{"public":tru', 1, 't', NULL),
  ('moving', '{"public":true}', 1, 't', NULL),
  ('moved', '{"public":true}', 1, 't', NULL);
INSERT INTO members (project_id, user_id, role, custom_role) VALUES (2, 1, 'admin', NULL), (2, 4, 'viewer', 'writer'),
  (4, 1, 'admin', NULL), (5, 1, 'admin', NULL);
INSERT INTO project_roles (project_id, name, abilities, created_at) VALUES (2, 'writer', 'code, land,,approve', 't');
INSERT INTO project_moves (project_id, state, server, project, user_id, created_at) VALUES
  (4, 'moving', 'https://b.example', 'moving2', 1, 't'), (5, 'moved', 'https://b.example', 'moved2', 1, 't');
)SQL";

// The id must match the order of the names inserted in `PEOPLE`, since nothing here looks the name
// up. `scope` is the limit of the token and `admin` marks a server admin; a member role or an
// organisation role is not set here but comes from the database rows.
Caller person(int64_t id, std::string name, Role scope, bool admin = false) {
  Caller c;
  c.user_id = id;
  c.persona_id = id;
  c.user = std::move(name);
  c.persona = "human";
  c.scope = scope;
  c.admin = admin;
  return c;
}

class AccessTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip or fatal failure in the base `SetUp` returns from that function alone, so it has to
    // be checked here before `exec` uses the database.
    if (IsSkipped() || HasFatalFailure()) return;
    exec(PEOPLE);
  }
  template <class F>
  ApiResult<ProjectAccess> access(F&& f) {
    return run([&](sql::Conn& c) { return f(c); });
  }
};

// One caller and project with the access expected. `role` is the level after the token's scope is
// applied, while `role_name` is the name shown to people, so the two can differ.
struct Granted {
  const char* what;
  Caller caller;
  const char* project;
  Role role;
  const char* role_name;
  AbilitySet abilities;
  bool is_member;
};

// The token's scope caps what the membership gives. ann is an admin of priv, but a write token
// leaves her at `Role::Write` with abilities 0x3F, still named "admin"; carol's read token brings
// her down to "viewer" with no abilities. carol has no row in `members` and counts as a member
// through the organisation that owns priv, whereas bob gets everything as server admin and is
// still no member.
TEST_P(AccessTest, GrantsFollowRolesScopesAndOrganisations) {
  // dave's custom role is stored as 'code, land,,approve'. The space and the empty entry are
  // tolerated and the three names give the bits 0x07, while his level stays at the `viewer` of his
  // member row.
  const Granted cases[] = {
      {"anonymous on a public project", anonymous_caller(), "pub", Role::Read, "viewer", 0, false},
      {"admin member through a write token", person(1, "ann", Role::Write), "priv", Role::Write, "admin", 0x3F, true},
      {"organisation owner with a read token", person(3, "carol", Role::Read), "priv", Role::Read, "viewer", 0, true},
      {"organisation owner with an admin token", person(3, "carol", Role::Admin), "priv", Role::Admin, "admin", 0x7F,
       true},
      {"server admin who is no member", person(2, "bob", Role::Admin, true), "priv", Role::Admin, "admin", 0x7F,
       false},
      {"custom role: its abilities, the role level stays", person(4, "dave", Role::Admin), "priv", Role::Read,
       "writer", 0x07, true},
      {"signed-in non-member on a public project", person(5, "erin", Role::Admin), "pub", Role::Read, "viewer", 0,
       false},
  };
  for (const Granted& g : cases) {
    SCOPED_TRACE(g.what);
    // Asks for `Role::Read`, the lowest level used here, so that the row's full result comes back
    // instead of a refusal.
    auto a = access([&](sql::Conn& c) { return resolve_project_access(c, g.caller, g.project, Role::Read); });
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->role, g.role);
    EXPECT_EQ(a->role_name, g.role_name);
    EXPECT_EQ(a->abilities, g.abilities);
    EXPECT_EQ(a->is_member, g.is_member);
  }
}

// One request that must fail, with the level asked for and the exact status, message and hint.
struct Refused {
  const char* what;
  Caller caller;
  const char* project;
  Role required;
  int status;
  const char* message;
  const char* hint;
};

// Someone who may not see a project gets the same 404 as for a name that does not exist, so the
// answer does not reveal it. Someone who may see it but lacks the level gets 403, and the hint
// depends on the cause: signing in for the anonymous, a wider token where the scope is the limit,
// and a project admin where the role is.
TEST_P(AccessTest, RefusalsSayWhyAndWhatToDo) {
  Caller limited = person(1, "ann", Role::Admin);
  // Project 1 is pub, the first one inserted. ann is an admin of priv, so the limit alone makes
  // priv look missing to her.
  limited.project_limit = 1;
  const char* not_found_hint = "list your projects with `trov project list`";
  const Refused cases[] = {
      {"anonymous asking to write", anonymous_caller(), "pub", Role::Write, 403,
       "you are a viewer of pub; this needs developer", "sign in with `trov login <url>`"},
      {"anonymous on a private project", anonymous_caller(), "priv", Role::Read, 404, "no project named \"priv\"",
       not_found_hint},
      {"missing project", person(1, "ann", Role::Admin), "nope", Role::Read, 404, "no project named \"nope\"",
       not_found_hint},
      {"admin member with a write token asking for admin", person(1, "ann", Role::Write), "priv", Role::Admin, 403,
       "you are an admin of priv; this needs admin", "this token's scope is limited; use a token with a wider scope"},
      {"viewer asking to write", person(4, "dave", Role::Admin), "priv", Role::Write, 403,
       "you are a writer of priv; this needs developer", "ask a project admin to run `trov project member add`"},
      {"token limited to another project", limited, "priv", Role::Read, 404, "no project named \"priv\"",
       not_found_hint},
      {"rules that do not read make the project private", person(5, "erin", Role::Admin), "broken", Role::Read, 404,
       "no project named \"broken\"", not_found_hint},
      {"an unknown organisation role grants nothing", person(5, "erin", Role::Admin), "priv", Role::Read, 404,
       "no project named \"priv\"", not_found_hint},
  };
  for (const Refused& r : cases) {
    SCOPED_TRACE(r.what);
    auto a = access([&](sql::Conn& c) { return resolve_project_access(c, r.caller, r.project, r.required); });
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().status, r.status);
    EXPECT_EQ(a.error().message, r.message);
    // A refusal without a hint then fails the comparison instead of reading an empty optional.
    EXPECT_EQ(a.error().hint.value_or(""), r.hint);
  }
}

TEST_P(AccessTest, AbilityChecksAndPathOwners) {
  Caller dave = person(4, "dave", Role::Admin);
  // The custom role holds code, land and approve but not check, so dave is refused although he is
  // a member. The message names his custom role, not the `viewer` stored beside it.
  auto lacks = access([&](sql::Conn& c) { return project_for_ability(c, dave, "priv", Ability::Check); });
  ASSERT_FALSE(lacks);
  EXPECT_EQ(lacks.error().status, 403);
  EXPECT_EQ(lacks.error().message, "you are a writer of priv: this needs a role that can record checks");
  EXPECT_EQ(lacks.error().hint, "ask a project admin for a role that can (`trov project role list`)");
  EXPECT_EQ(json::to_string(*lacks.error().detail), R"({"needs":"check","role":"writer"})");
  // A path owner passes, but not through a read-scoped token.
  EXPECT_TRUE(access([&](sql::Conn& c) { return project_for_ability_or_owner(c, dave, "priv", Ability::Check); }));
  // Same person and same path ownership, which comes from `path_owners` in priv's rules; the
  // token's scope is the one difference.
  Caller read_dave = person(4, "dave", Role::Read);
  auto scoped = access([&](sql::Conn& c) { return project_for_ability_or_owner(c, read_dave, "priv", Ability::Check); });
  ASSERT_FALSE(scoped);
  // The hint points at the token, because a new role would not help dave here.
  EXPECT_EQ(scoped.error().hint, "this token's scope is limited; use a token with a wider scope");
}

TEST_P(AccessTest, MovesPauseChangesAndMovedProjectsAnswerGone) {
  Caller ann = person(1, "ann", Role::Admin);
  EXPECT_TRUE(access([&](sql::Conn& c) { return project_for_role(c, ann, "moving", Role::Read); }));
  // ann is an admin with an admin token, so the move alone can be what stops this write; the read
  // above still passes.
  auto write = access([&](sql::Conn& c) { return project_for_role(c, ann, "moving", Role::Write); });
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().status, 409);
  EXPECT_EQ(write.error().message,
            "moving is being moved to https://b.example; changes are paused until the move is done");
  // The detail gives a client the target server and project as data, so it need not take the
  // message apart.
  EXPECT_EQ(json::to_string(*write.error().detail),
            R"({"project":"moving2","server":"https://b.example","state":"moving"})");
  // The ability refusal comes before the move refusal.
  auto anon = access([&](sql::Conn& c) { return project_for_ability(c, anonymous_caller(), "moving", Ability::Code); });
  ASSERT_FALSE(anon);
  // An anonymous caller gets 403 and not the 409 of the pause, although the project is public and
  // moving.
  EXPECT_EQ(anon.error().status, 403);
  // Once the move is done even a read is refused, unlike during the move.
  auto gone = access([&](sql::Conn& c) { return project_for_role(c, ann, "moved", Role::Read); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().status, 410);
  EXPECT_EQ(gone.error().message, "moved moved to https://b.example as moved2");
  EXPECT_EQ(gone.error().hint,
            "`trov sync` in a worktree follows it there; sign in there first with `trov login https://b.example`");
}

// The check is on a lower-case first letter: "owner" takes "an", but "Owner" takes "a", as does an
// empty word. It needs no database, so it is a plain `TEST` outside the fixture.
TEST(Article, VowelsTakeAn) {
  EXPECT_EQ(article("admin"), "an");
  EXPECT_EQ(article("owner"), "an");
  EXPECT_EQ(article("Owner"), "a");
  EXPECT_EQ(article("viewer"), "a");
  EXPECT_EQ(article(""), "a");
}

// Parameterised tests run only when their suite is instantiated, so this line is what makes the
// `AccessTest` cases run.
TROV_DB_BOTH_BACKENDS(AccessTest);

}  // namespace
}  // namespace trov::db::testing
