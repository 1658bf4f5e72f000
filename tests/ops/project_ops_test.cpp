// Project operations on both back ends: creation, reads, access by role and
// custom role, namespaces, views, rules and moves. The landing engine's and
// transfer's own parts (member rows, rules rows, the move marker) are small
// fakes that write the rows those services own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "api/rules.h"
#include "core/json_record.h"
#include "server/db/events.h"
#include "server/db/users.h"
#include "server/ops/project_ops.h"
#include "tests/db/db_fixture.h"

namespace trov::project_ops {
namespace {

using db::testing::person;

// ann (1) is a server admin; the others are plain users.
constexpr const char* PEOPLE = R"SQL(
INSERT INTO users (name, is_admin, created_at) VALUES ('ann', 1, 't'), ('dev', 0, 't'), ('val', 0, 't'),
  ('cody', 0, 't'), ('rita', 0, 't'), ('olga', 0, 't');
)SQL";

// Drops the row count and turns a database failure into an internal error. The fakes wrap it in
// TROV_TRY, so their first failing statement ends them.
ApiResult<void> db_step(sql::DbResult<uint64_t> r) {
  if (!r) return std::unexpected(db::internal(std::move(r).error()));
  return {};
}

// Records an event with an empty object as its detail. Tests count these rows by kind to tell
// whether a service ran.
ApiResult<void> fake_event(sql::Conn& c, const Caller& caller, int64_t id, std::string_view kind) {
  return db::api(db::insert_event(c, caller, id, kind, json::Value::object()));
}

// Member rows as the landing engine writes them: a built-in word or a
// custom role whose abilities give the base role.
ApiResult<void> fake_set_member(sql::Conn& c, const Caller& caller, const ProjectAccess& a, std::string_view user,
                                std::optional<std::string_view> role) {
  int64_t uid = TROV_TRY(db::user_id_by_name(c, user));
  // No role means removal. Deleting a row that is not there is no error in SQL, so removing
  // someone who is not a member succeeds too and still records the event.
  if (!role) {
    TROV_TRY(db_step(c.execute("DELETE FROM members WHERE project_id = ?1 AND user_id = ?2", {a.project_id, uid})));
  } else {
    std::string base, custom;
    // Built-in words are tried first, so a custom role with the same name as one would not be
    // looked up. The row holds the role_json form: developer is stored as write and viewer as
    // read.
    if (auto r = db::parse_role_level(*role)) {
      base = std::string(role_json(*r));
    } else {
      auto abilities = TROV_TRY(db::api(sql::query_row(
          c, "SELECT abilities FROM project_roles WHERE project_id = ?1 AND name = ?2",
          {a.project_id, std::string(*role)}, sql::decode_text)));
      // The strongest ability decides. A role with code gets write, while approve contains neither
      // word searched for and so gets read.
      base = abilities.find("admin") != std::string::npos  ? "admin"
             : abilities.find("code") != std::string::npos ? "write"
                                                            : "read";
      custom = std::string(*role);
    }
    TROV_TRY(db_step(c.execute("DELETE FROM members WHERE project_id = ?1 AND user_id = ?2", {a.project_id, uid})));
    // The delete before this insert keeps one row for each member when a role is set again.
    // custom_role is null for a built-in role; otherwise it keeps the name that the refusals in
    // the role test print.
    TROV_TRY(db_step(c.execute("INSERT INTO members (project_id, user_id, role, custom_role) VALUES (?1, ?2, ?3, ?4)",
                               {a.project_id, uid, base,
                                custom.empty() ? sql::Value::null() : sql::Value::text(custom)})));
  }
  return fake_event(c, caller, a.project_id, "member.set");
}

// Stores the rules as JSON text in the project row, the same column that the project list test
// fills by hand.
ApiResult<void> fake_set_rules(sql::Conn& c, const Caller& caller, const ProjectAccess& a, api::ProjectRules rules) {
  TROV_TRY(db_step(c.execute("UPDATE projects SET rules = ?2 WHERE id = ?1", {a.project_id, json::to_json(rules)})));
  return fake_event(c, caller, a.project_id, "rules.set");
}

// Replaces the marker instead of updating it: the old row goes first in every case, so a project
// has at most one, and going from moving to moved leaves a single row. State none stops after the
// delete and the event and returns an empty optional.
ApiResult<std::optional<api::ProjectMove>> fake_move(sql::Conn& c, const ProjectAccess& a, const Caller& caller,
                                                     const api::MoveRequest& m) {
  TROV_TRY(db_step(c.execute("DELETE FROM project_moves WHERE project_id = ?1", {a.project_id})));
  TROV_TRY(fake_event(c, caller, a.project_id, "project.move"));
  if (m.state == "none") return std::nullopt;
  TROV_TRY(db_step(c.execute("INSERT INTO project_moves (project_id, state, server, project, user_id, created_at) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, 't')",
                             {a.project_id, m.state, m.server, m.project, caller.user_id})));
  return api::ProjectMove{m.state, m.server, m.project};
}

// The services are shared by the whole process, so SetUp installs the fakes and TearDown puts back
// an empty set. A test that swaps one of them, as the export test does, therefore needs no cleanup
// of its own for that.
class ProjectOpsTest : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns to this point, so it has to be
    // checked before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    exec(PEOPLE);
    ProjectServices s;
    s.set_member = fake_set_member;
    s.set_project_rules = fake_set_rules;
    s.set_project_move = fake_move;
    s.set_project_description = [](sql::Conn& c, const Caller& caller, const ProjectAccess& a,
                                   std::string_view text) -> ApiResult<void> {
      TROV_TRY(db_step(c.execute("UPDATE projects SET description = ?2 WHERE id = ?1", {a.project_id, std::string(text)})));
      // This text makes the service fail after it has already changed the row, which lets the
      // description test see whether the whole operation is undone.
      if (text == "fail after the update") return std::unexpected(db::bad_request("refused late"));
      return fake_event(c, caller, a.project_id, "project.update");
    };
    // Counts its runs. With failing_queue set it fails through a statement the database itself
    // rejects, not merely through a returned error.
    s.process_land_queue = [this](sql::Conn& c, int64_t) -> ApiResult<void> {
      ++queue_runs;
      if (!failing_queue) return {};
      return db_step(c.execute("UPDATE no_such_table SET x = 1"));
    };
    set_project_services(std::move(s));
  }
  void TearDown() override {
    set_project_services({});
    DbTest::TearDown();
  }

  // Runs f on a connection as one operation and returns its result. Tests rely on a failed
  // operation being undone and on later ones seeing what a successful one wrote.
  template <class F>
  auto op(F&& f) {
    return run([&](sql::Conn& c) { return f(c); });
  }
  // "demo", created by ann, with dev, val and olga as members.
  void make_demo() {
    // A failed assertion only leaves this helper, which is why each caller checks HasFatalFailure
    // next. cody and rita stay outside the project until the role test adds them with custom
    // roles.
    auto made = op([&](sql::Conn& c) { return create_project(c, ann, "demo", "a demo"); });
    ASSERT_TRUE(made) << made.error().message;
    for (auto [user, role] : {std::pair{"dev", "developer"}, {"val", "viewer"}, {"olga", "viewer"}}) {
      auto r = op([&](sql::Conn& c) { return set_member(c, ann, "demo", user, std::string_view(role)); });
      ASSERT_TRUE(r) << r.error().message;
    }
  }

  // The numbers have to follow the insert order of PEOPLE, because the rows get their ids from a
  // fresh database: 1 for ann up to 6 for olga.
  Caller ann = person(1, "ann", Role::Admin, true);
  Caller dev = person(2, "dev");
  Caller val = person(3, "val");
  Caller cody = person(4, "cody");
  Caller rita = person(5, "rita");
  Caller olga = person(6, "olga");
  int queue_runs = 0;
  bool failing_queue = false;
};

TEST_P(ProjectOpsTest, CreatingAProjectGivesDefaultsAndTheTeamNamespace) {
  auto info = op([&](sql::Conn& c) { return create_project(c, ann, "demo", "  kept as sent "); });
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->name, "demo");
  // The direct call keeps the blanks around the description; the form call further down trims
  // them.
  EXPECT_EQ(info->description, "  kept as sent ");
  EXPECT_EQ(info->tip, 0u);
  EXPECT_EQ(info->role, Role::Admin);
  EXPECT_FALSE(info->moving);
  auto rules = json::to_value(info->rules);
  ASSERT_TRUE(rules.is_object());
  // The default rules give eight keys, so a key added to or dropped from their JSON form shows up
  // here.
  EXPECT_EQ(rules.as_object()->size(), 8u) << json::to_string(rules);
  // Creation also grants the members principal read access to a namespace named team, which the
  // namespace test starts from.
  EXPECT_EQ(count("SELECT COUNT(*) FROM namespace_grants WHERE namespace = 'team' AND principal = 'members' "
                  "AND access = 'read'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'project.create' AND detail = '{\"name\":\"demo\"}'"), 1);

  auto again = op([&](sql::Conn& c) { return create_project(c, ann, "demo", ""); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 409);
  EXPECT_EQ(again.error().error, "exists");
  // Still the one event of the first creation, so the refused attempt recorded nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 1);

  auto form = op([&](sql::Conn& c) { return create_project_from_form(c, ann, "a b", "  trimmed\n"); });
  ASSERT_FALSE(form);  // not a project name
  auto loc = op([&](sql::Conn& c) { return create_project_from_form(c, ann, "web.1", "  trimmed\n"); });
  ASSERT_TRUE(loc) << loc.error().message;
  // The form call answers with a location to go to, not with the project itself.
  EXPECT_EQ(*loc, "/projects/web.1?done=project");
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE name = 'web.1' AND description = 'trimmed'"), 1);
  // These are demo and web.1; the refused "a b" left no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 2);
}

TEST_P(ProjectOpsTest, RolesAndCustomRolesDecideWhatAMemberMayDo) {
  make_demo();
  if (HasFatalFailure()) return;
  // Project 1 is demo, the first one made in a fresh database. The abilities matter through
  // fake_set_member, which gives coder the base role write and reviewer read.
  exec("INSERT INTO project_roles (project_id, name, abilities, description, created_at) VALUES "
       "(1, 'coder', 'code', '', 't'), (1, 'reviewer', 'approve', '', 't')");
  for (auto [user, role] : {std::pair{"cody", "coder"}, {"rita", "reviewer"}}) {
    auto r = op([&](sql::Conn& c) { return set_member(c, ann, "demo", user, std::string_view(role)); });
    ASSERT_TRUE(r) << r.error().message;
  }
  enum What { View, Rules, Describe, ListViews };
  struct Case {
    const char* what;
    Caller* caller;
    What op;
    const char* refusal;  // nullptr: allowed
  };
  // Two different checks refuse here. Rules and description need admin, and the message prints the
  // custom name, such as coder, instead of the base role. Making a view needs the code ability,
  // which coder has and reviewer lacks. Listing views is open to viewers and to both custom roles'
  // lower end, reviewer.
  const Case cases[] = {
      {"developer makes a view", &dev, View, nullptr},
      {"developer changes rules", &dev, Rules, "you are a developer of demo; this needs admin"},
      {"developer changes the description", &dev, Describe, "you are a developer of demo; this needs admin"},
      {"viewer makes a view", &val, View, "you are a viewer of demo: this needs a role that can make changesets and versions"},
      {"viewer lists views", &val, ListViews, nullptr},
      {"custom role with code makes a view", &cody, View, nullptr},
      {"custom role with code changes rules", &cody, Rules, "you are a coder of demo; this needs admin"},
      {"custom role without code makes a view", &rita, View,
       "you are a reviewer of demo: this needs a role that can make changesets and versions"},
      {"custom role without code lists views", &rita, ListViews, nullptr},
      {"admin changes rules", &ann, Rules, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const Caller& who = *k.caller;
    // The operations return different types, so the lambda drops the value and keeps success or
    // the error, which lets one table drive them all.
    ApiResult<void> r = op([&](sql::Conn& c) -> ApiResult<void> {
      switch (k.op) {
        // dev and cody both set the view v, so the second call meets an existing name and has to
        // succeed as well.
        case View: TROV_TRY(set_view(c, who, "demo", "v", {"src"})); return {};
        case Rules: TROV_TRY(set_rules(c, who, "demo", api::ProjectRules{})); return {};
        // Sending no description would change nothing, yet the admin check still applies and
        // refuses dev.
        case Describe: TROV_TRY(set_description(c, who, "demo", std::nullopt)); return {};
        case ListViews: TROV_TRY(list_views(c, who, "demo")); return {};
      }
      return {};
    });
    if (!k.refusal) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status, 403);
      EXPECT_EQ(r.error().message, k.refusal);
    }
  }
  // Only ann's call reached the service; the refusals of dev and cody left no event.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'rules.set'"), 1);

  // A viewer can list the members but not change them; nothing is written.
  const int64_t members = count("SELECT COUNT(*) FROM members");
  const int64_t events = count("SELECT COUNT(*) FROM events");
  // Members cannot raise their own role, because the check goes by the role val holds now.
  auto by_viewer = op([&](sql::Conn& c) { return set_member(c, val, "demo", "val", std::string_view("admin")); });
  ASSERT_FALSE(by_viewer);
  EXPECT_EQ(by_viewer.error().message, "you are a viewer of demo; this needs admin");
  // The form call trims the user name and takes the word remove where the direct call takes an
  // empty optional.
  auto from_form = op([&](sql::Conn& c) { return set_member_from_form(c, ann, "demo", " olga ", "remove"); });
  ASSERT_TRUE(from_form) << from_form.error().message;
  // The removal alone explains one member fewer and one event more, so val's refused call wrote
  // neither.
  EXPECT_EQ(count("SELECT COUNT(*) FROM members"), members - 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), events + 1);
}

TEST_P(ProjectOpsTest, TheProjectListLeavesOutWhatTheCallerMayNotSee) {
  make_demo();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(op([&](sql::Conn& c) { return create_project(c, ann, "open", ""); }));
  // Written straight into the table with a single key, so the list also has to read a rules
  // document that leaves out the others.
  exec("UPDATE projects SET rules = '{\"public\":true}' WHERE name = 'open'");
  ASSERT_TRUE(op([&](sql::Conn& c) { return create_project(c, ann, "secret", ""); }));

  auto names = [&](const Caller& who) {
    std::vector<std::string> out;
    auto list = op([&](sql::Conn& c) { return list_projects(c, who); });
    EXPECT_TRUE(list) << list.error().message;
    if (list)
      for (const auto& p : *list) out.push_back(p.name + ":" + std::string(role_json(p.role)));
    return out;
  };
  // ann is a server admin and gets admin everywhere. dev is a member of demo, may read open
  // because it is public, and does not see secret, which is neither public nor has dev as a
  // member.
  EXPECT_EQ(names(ann), (std::vector<std::string>{"demo:admin", "open:admin", "secret:admin"}));
  EXPECT_EQ(names(dev), (std::vector<std::string>{"demo:write", "open:read"}));
  EXPECT_EQ(names(db::anonymous_caller()), (std::vector<std::string>{"open:read"}));
  Caller limited = dev;
  // Project 2 is open, the second one created. The limit takes demo away although dev is a member
  // of it.
  limited.project_limit = 2;
  EXPECT_EQ(names(limited), (std::vector<std::string>{"open:read"}));

  // A project the caller may not see answers 404 with a message that no such project exists, so
  // the reply does not give away that it does.
  auto hidden = op([&](sql::Conn& c) { return get_project(c, dev, "secret"); });
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().status, 404);
  EXPECT_EQ(hidden.error().message, "no project named \"secret\"");
  // The git check hides projects in the same way: an anonymous caller gets 404 for demo and passes
  // for the public project.
  auto git = op([&](sql::Conn& c) { return check_git_access(c, db::anonymous_caller(), "demo"); });
  ASSERT_FALSE(git);
  EXPECT_EQ(git.error().status, 404);
  EXPECT_TRUE(op([&](sql::Conn& c) { return check_git_access(c, db::anonymous_caller(), "open"); }));
}

TEST_P(ProjectOpsTest, PersonalNamespacesAndGrantsFollowTheNamespaceRules) {
  make_demo();
  if (HasFatalFailure()) return;
  // Flattens each namespace to its name, flags, access and parent. For example, "team/backend
  // write <team" is neither personal nor listed, gives the caller write access and has team as its
  // parent.
  auto list = [&](const Caller& who) {
    std::vector<std::string> out;
    auto l = op([&](sql::Conn& c) { return list_namespaces(c, who, "demo"); });
    EXPECT_TRUE(l) << l.error().message;
    if (l)
      for (const auto& n : *l)
        out.push_back(n.name + (n.personal ? " personal" : "") + (n.listed ? " listed" : "") + " " +
                      (n.access ? std::string(role_json(*n.access)) : "none") + (n.parent ? " <" + *n.parent : ""));
    return out;
  };
  // dev's personal namespace appears although nobody set it up, and team comes from the project's
  // creation.
  EXPECT_EQ(list(dev), (std::vector<std::string>{"~dev personal write", "team listed read"}));

  auto personal = op([&](sql::Conn& c) { return set_namespace(c, ann, "demo", "~dev", {true, {}}); });
  // Being an admin does not help here: ann is refused for another user's personal namespace.
  ASSERT_FALSE(personal);
  EXPECT_EQ(personal.error().message, "personal namespaces (~user) cannot be configured");

  auto nested = op([&](sql::Conn& c) {
    // The first value says whether the namespace is listed, the second holds the grants. A
    // principal is either user: with a name or the word members.
    return set_namespace(c, ann, "demo", "team/backend", {false, {{"user:dev", Role::Write}}});
  });
  ASSERT_TRUE(nested) << nested.error().message;
  EXPECT_EQ(nested->access, Role::Write);
  // The parent comes from the part of the name before the slash and has to exist already, which is
  // why ops/x is refused further down.
  EXPECT_EQ(nested->parent, "team");
  // team-x begins like team but has no slash, so it is no child of it and inherits nothing. The
  // lists show it with access none.
  ASSERT_TRUE(op([&](sql::Conn& c) { return set_namespace(c, ann, "demo", "team-x", {true, {}}); }));
  ASSERT_TRUE(op([&](sql::Conn& c) { return set_namespace(c, ann, "demo", "hush", {false, {{"user:dev", Role::Read}}}); }));
  // hush is not listed and shows up for dev only through the grant, while team-x is listed and
  // shows up without one. Children come straight after their parent, so team/backend stands before
  // team-x.
  EXPECT_EQ(list(dev), (std::vector<std::string>{"~dev personal write", "hush read", "team listed read",
                                                 "team/backend write <team", "team-x listed none"}));
  // Grants only add: the members grant of team reaches team/backend. An
  // unlisted namespace without a grant for her is hidden; an admin sees it.
  EXPECT_EQ(list(val), (std::vector<std::string>{"~val personal write", "team listed read", "team/backend read <team",
                                                 "team-x listed none"}));
  // ann sees hush without a grant, but of the personal namespaces only ~ann.
  EXPECT_EQ(list(ann), (std::vector<std::string>{"~ann personal write", "hush write", "team listed write",
                                                 "team/backend write <team", "team-x listed write"}));

  auto orphan = op([&](sql::Conn& c) { return set_namespace(c, ann, "demo", "ops/x", {true, {}}); });
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().status, 404);
  EXPECT_EQ(orphan.error().message, "no namespace \"ops\" for \"ops/x\" to inherit from");
  // A grant to a user who does not exist is refused with 404 and not stored for later.
  auto nobody = op([&](sql::Conn& c) { return set_namespace(c, ann, "demo", "qa", {true, {{"user:zed", Role::Read}}}); });
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().status, 404);
  auto by_dev = op([&](sql::Conn& c) { return set_namespace(c, dev, "demo", "qa", {true, {}}); });
  ASSERT_FALSE(by_dev);
  EXPECT_EQ(by_dev.error().status, 403);

  // Deleting team takes its child team/backend along, together with the grants of both.
  auto gone = op([&](sql::Conn& c) { return delete_namespace(c, ann, "demo", "team"); });
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_EQ(json::to_string(*gone), "{\"deleted\":\"team\"}");
  // The pattern matches all three names, so a count of 1 means that team and team/backend are both
  // gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM namespaces WHERE name LIKE 'team%'"), 1);  // team-x stays
  EXPECT_EQ(count("SELECT COUNT(*) FROM namespace_grants WHERE namespace LIKE 'team%'"), 0);
  // The personal namespace shows in dev's list but has nothing to delete, so the call finds no
  // namespace of that name.
  auto missing = op([&](sql::Conn& c) { return delete_namespace(c, ann, "demo", "~dev"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no namespace ~dev");
}

TEST_P(ProjectOpsTest, AFailedWriteLeavesNothingBehind) {
  make_demo();
  if (HasFatalFailure()) return;
  const int64_t events = count("SELECT COUNT(*) FROM events");
  // The same principal twice fails on the grants' key after the namespace
  // row and the first grant were written.
  auto twice = op([&](sql::Conn& c) {
    return set_namespace(c, ann, "demo", "qa", {true, {{"members", Role::Read}, {"members", Role::Write}}});
  });
  ASSERT_FALSE(twice);
  // The duplicate is noticed by the database and not by a check beforehand, so it comes back as an
  // internal error and not as a bad request.
  EXPECT_EQ(twice.error().status, 500);
  // These three counts hold only if the namespace row, its grants and the event are written or
  // undone together.
  EXPECT_EQ(count("SELECT COUNT(*) FROM namespaces WHERE name = 'qa'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM namespace_grants WHERE namespace = 'qa'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), events);
}

TEST_P(ProjectOpsTest, DescriptionChangesReadBackInTheSameOperation) {
  make_demo();
  if (HasFatalFailure()) return;
  // An empty optional means no change: the current project is returned and no update event is
  // recorded.
  auto same = op([&](sql::Conn& c) { return set_description(c, ann, "demo", std::nullopt); });
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->description, "a demo");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'project.update'"), 0);
  auto changed = op([&](sql::Conn& c) { return set_description(c, ann, "demo", "new words"); });
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->description, "new words");
  // The fake stores this text and only then refuses it. The earlier words have to come back, and
  // the event count stays at the one from the successful change.
  auto late = op([&](sql::Conn& c) { return set_description_from_form(c, ann, "demo", "fail after the update"); });
  ASSERT_FALSE(late);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE description = 'new words'"), 1) << "the update is undone";
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'project.update'"), 1);
}

TEST_P(ProjectOpsTest, AFailingLandQueueDoesNotUndoTheRulesChange) {
  make_demo();
  if (HasFatalFailure()) return;
  failing_queue = true;
  api::ProjectRules rules;
  // The rules form stops at 20, but set_rules itself accepts 50, so that limit belongs to the
  // form.
  rules.approvals = 50;
  auto info = op([&](sql::Conn& c) { return set_rules(c, ann, "demo", rules); });
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->rules.approvals, 50u);
  // The queue ran once and hit a database error. The caller still gets success, and the rules and
  // their event stay.
  EXPECT_EQ(queue_runs, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'rules.set'"), 1);
}

TEST_P(ProjectOpsTest, AMovingProjectIsReadableButPausesChanges) {
  make_demo();
  if (HasFatalFailure()) return;
  auto moving = op([&](sql::Conn& c) {
    return move_project(c, ann, "demo", {"moving", "https://b.example", "demo2"});
  });
  ASSERT_TRUE(moving) << moving.error().message;
  // The first assertion covers the call, this one the marker it returns; an empty optional would
  // mean that no move is in force.
  ASSERT_TRUE(*moving);

  auto info = op([&](sql::Conn& c) { return get_project(c, dev, "demo"); });
  ASSERT_TRUE(info) << info.error().message;
  ASSERT_TRUE(info->moving);
  EXPECT_EQ(info->moving->server, "https://b.example");
  EXPECT_TRUE(op([&](sql::Conn& c) { return list_views(c, dev, "demo"); }));

  // dev's role allows making a view, so the marker is what stops this call. The error code
  // project_moving tells a client apart from a refusal for lack of access.
  auto paused = op([&](sql::Conn& c) { return set_view(c, dev, "demo", "v", {"src"}); });
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().status, 409);
  EXPECT_EQ(paused.error().error, "project_moving");
  EXPECT_EQ(paused.error().message, "demo is being moved to https://b.example; changes are paused until the move is done");
  // The pause holds for admins too.
  auto rules = op([&](sql::Conn& c) { return set_rules(c, ann, "demo", {}); });
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().error, "project_moving");

  // The move itself can be changed while it is in force; a developer gets the
  // access step's refusal.
  auto by_dev = op([&](sql::Conn& c) { return move_project(c, dev, "demo", {"none", "", ""}); });
  ASSERT_FALSE(by_dev);
  EXPECT_EQ(by_dev.error().status, 403);
  ASSERT_TRUE(op([&](sql::Conn& c) { return move_project(c, ann, "demo", {"moved", "https://b.example", "demo2"}); }));
  auto moved = op([&](sql::Conn& c) { return get_project(c, dev, "demo"); });
  ASSERT_FALSE(moved);
  // Once the state is moved, reading the project answers 410, where moving still allowed it. The
  // list below keeps the project with its marker, so a member can still learn that it has moved.
  EXPECT_EQ(moved.error().status, 410);
  auto listed = op([&](sql::Conn& c) { return list_projects(c, dev); });
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().moving->state, "moved");

  auto cleared = op([&](sql::Conn& c) { return move_project(c, ann, "demo", {"none", "", ""}); });
  ASSERT_TRUE(cleared) << cleared.error().message;
  // Clearing the marker succeeds with an empty optional, and the same view that was paused above
  // then goes through.
  EXPECT_FALSE(*cleared);
  EXPECT_TRUE(op([&](sql::Conn& c) { return set_view(c, dev, "demo", "v", {"src"}); }));
}

TEST_P(ProjectOpsTest, ViewsStoreNormalisedPathsAndRefuseBadOnes) {
  make_demo();
  if (HasFatalFailure()) return;
  // The first three spellings all become src. Order and duplicates are kept, so four paths go in
  // and four come out.
  auto set = op([&](sql::Conn& c) { return set_view(c, dev, "demo", "web", {"./src/", "/src", "src", "docs/é"}); });
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->paths, (std::vector<std::string>{"src", "src", "src", "docs/é"}));
  // The stored JSON holds é as the character itself, not as an escape.
  EXPECT_EQ(count("SELECT COUNT(*) FROM views WHERE paths = '[\"src\",\"src\",\"src\",\"docs/é\"]'"), 1);

  struct Bad {
    const char* name;
    std::vector<std::string> paths;
    const char* message;
  };
  // "./" has nothing left once normalised. "/./a" loses its leading slash, and the remaining "./a"
  // is refused although "./src/" was accepted above. A bad path fails the whole list even after a
  // good one. The last case has no paths either, so its message shows that the name is checked
  // first.
  const Bad bad[] = {
      {"v", {"./"}, "empty path"},
      {"v", {"/./a"}, "path \"./a\" has an invalid component"},
      {"v", {"ok", "x/.trov/y"}, "path \"x/.trov/y\" is inside .trov"},
      {"v", {"a\\b"}, "path \"a\\\\b\" contains a backslash or NUL"},
      {"v", {}, "a view needs at least one path"},
      {"-v", {}, "invalid view name \"-v\": use 1-64 letters, digits, '-', '_' or '.', starting with a letter or digit"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.message);
    auto r = op([&](sql::Conn& c) { return set_view(c, dev, "demo", b.name, b.paths); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, b.message);
  }
  // The number among the paths makes the row unreadable as a list of strings. Listing still
  // succeeds and gives this view an empty path list, next to the intact web.
  exec("INSERT INTO views (project_id, name, paths) VALUES (1, 'broken', '[\"a\", 1]')");
  auto views = op([&](sql::Conn& c) { return list_views(c, val, "demo"); });
  ASSERT_TRUE(views) << views.error().message;
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ(views->at(0).name, "broken");
  EXPECT_TRUE(views->at(0).paths.empty());

  ASSERT_TRUE(op([&](sql::Conn& c) { return delete_view(c, dev, "demo", "web"); }));
  // Deleting a view that is already gone is an error, not a silent success.
  auto twice = op([&](sql::Conn& c) { return delete_view(c, dev, "demo", "web"); });
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "no view named web");
}

TEST_P(ProjectOpsTest, ExportsLiveInATemporaryFileAndImportsReadTheWholeUpload) {
  make_demo();
  if (HasFatalFailure()) return;
  const auto tmpdir = tmp_.path() / "tmp";
  std::filesystem::create_directories(tmpdir);
  const char* old_tmpdir = std::getenv("TMPDIR");
  // The value is copied before setenv, which may invalidate the pointer from getenv. The pointer
  // is later used only to tell whether the variable was set.
  std::string saved = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", tmpdir.c_str(), 1);
  // Exports create their temporary file in this directory, so the number of entries shows how many
  // are left.
  auto files = [&] { return std::distance(std::filesystem::directory_iterator(tmpdir), {}); };

  // The export fake captures this by reference, so the assignments further down change what it
  // does without installing it again.
  bool fail = false;
  // Starts from the fakes of SetUp and replaces export and import only, so moving the project
  // still works at the end of the test.
  ProjectServices s = project_services();
  s.export_project = [&](sql::Conn&, const ProjectAccess& a, const Caller&, std::ostream& out) -> ApiResult<json::Value> {
    out << "export of " << a.name;
    // The refusal comes after output was written, so a file that has been started has to be
    // removed.
    if (fail) return std::unexpected(db::bad_request("no export today"));
    return json::Value::object();
  };
  s.import_project = [](sql::Conn&, const Caller&, std::istream& in, const ImportOptions& o) -> ApiResult<api::ImportResult> {
    api::ImportResult r;
    // Joins the requested name with everything left in the stream, so one string shows that the
    // option arrived and the upload was read to its end.
    r.project = o.name.value_or("?") + ":" + std::string(std::istreambuf_iterator<char>(in), {});
    return r;
  };
  set_project_services(std::move(s));

  {
    // The block bounds the lives of made and upload, which both hold the same file. It has to
    // survive the import and be gone once both holders are.
    auto made = op([&](sql::Conn& c) { return export_project_file(c, ann, "demo"); });
    ASSERT_TRUE(made) << made.error().message;
    std::ifstream in(made->file.path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "export of demo");
    EXPECT_EQ(made->file.path().filename().string().substr(0, 4), ".tmp");
    EXPECT_EQ(files(), 1);

    auto upload = SharedTempFile::adopt(made->file.path());  // a second holder
    auto imported = op([&](sql::Conn& c) { return import_project_file(c, ann, upload, {.name = "copy"}); });
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(imported->project, "copy:export of demo");
  }
  EXPECT_EQ(files(), 0) << "the last holder deletes the file";

  auto by_dev = op([&](sql::Conn& c) { return export_project_file(c, dev, "demo"); });
  ASSERT_FALSE(by_dev);
  EXPECT_EQ(by_dev.error().status, 403);
  fail = true;
  auto failed = op([&](sql::Conn& c) { return export_project_file(c, ann, "demo"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no export today");
  EXPECT_EQ(files(), 0) << "a failed export leaves no file";

  // A moving project can still be exported.
  fail = false;
  ASSERT_TRUE(op([&](sql::Conn& c) { return move_project(c, ann, "demo", {"moving", "https://b.example", "demo"}); }));
  EXPECT_TRUE(op([&](sql::Conn& c) { return export_project_file(c, ann, "demo"); }));

  // Other tests share this process, so the old value is put back, and a variable that was not set
  // is removed instead of being left empty.
  if (old_tmpdir) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
}

// Instantiates the TEST_P cases above, which would not run without it. The plain tests below need
// no database.
TROV_DB_BOTH_BACKENDS(ProjectOpsTest);

TEST(RulesForm, FieldsBecomeRules) {
  api::ProjectRules current;
  // Path rules already in force have to come through the form unchanged, as the last check of this
  // group shows.
  current.path_rules.push_back({"docs", {"review"}});
  // Attestations are split at commas and refs at spaces, with blanks trimmed and empty parts
  // dropped, so " ci, lint  ,," gives two names. A plus sign before the number is accepted. A
  // checkbox counts only as the exact word on, so ON leaves its rule off.
  RulesForm form{" ci, lint  ,,", " +20 ", "main release", std::string("on"), std::string("ON"), " team ", {}};
  auto r = rules_from_form(current, form);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->required_attestations, (std::vector<std::string>{"ci", "lint"}));
  EXPECT_EQ(r->protected_refs, (std::vector<std::string>{"main", "release"}));
  EXPECT_EQ(r->approvals, 20u);
  EXPECT_TRUE(r->signed_attestations);
  EXPECT_FALSE(r->shared_to_land);
  EXPECT_FALSE(r->public_);
  EXPECT_EQ(r->ready_namespace, "team");
  EXPECT_EQ(r->path_rules, current.path_rules);

  // These are one above the limit, a negative number, a fraction, a sign without digits, a word
  // and a number too large for 32 bits. All get the same message.
  for (const char* bad : {"21", "-1", "1.5", "+", "two", "99999999999"}) {
    form.approvals = bad;
    auto refused = rules_from_form(current, form);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "approvals is a number from 0 to 20");
  }
  // Blanks count as a field left empty: approvals becomes 0 and the ready namespace is unset,
  // where the values above were refused.
  form.approvals = "  ";
  form.ready_namespace = " ";
  auto blank = rules_from_form(current, form);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->approvals, 0u);
  EXPECT_FALSE(blank->ready_namespace);
}

TEST(NamespaceOrder, PartsCompareBeforeWholeNames) {
  std::vector<std::string> names{"team-x", "team/backend", "team", "a/b", "a"};
  // Comparing whole strings would put team-x before team/backend, because '-' sorts before '/'.
  // Compared part by part, team/backend begins with the part team, which is less than team-x, so
  // children stay right behind their parent.
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return namespace_part_less(a, b); });
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a/b", "team", "team/backend", "team-x"}));
}

}  // namespace
}  // namespace trov::project_ops
