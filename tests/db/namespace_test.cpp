// Namespaces and their grants, projects and the project list, and events,
// on both back ends.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/tree.h"
#include "server/db/access.h"
#include "server/db/events.h"
#include "server/db/namespaces.h"
#include "server/db/projects.h"
#include "tests/db/db_fixture.h"

namespace trov::db::testing {
namespace {

// Checks what callers may see and use in namespaces and project lists, and how events and saved
// views are stored. SetUp inserts alice, bob and carol in the order of the ids in their Caller
// fields, then lets alice create "demo", whose id in project_ the other calls use. Grants go in
// through set or plain SQL; snapshot then reads a caller's access into a value that the level
// checks use without touching the database. A snapshot does not follow later changes, so it has to
// be taken after the grants are in place.
class ProjectTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("INSERT INTO users (name, created_at) VALUES ('alice', 't'), ('bob', 't'), ('carol', 't')");
    project_ = must(run([&](sql::Conn& c) { return create_project(c, alice, "demo", "a demo"); }));
  }
  // Resolves the project role first, since the namespace rights are loaded from it, and does both
  // in one run so that they describe the same state. A caller who is refused the project fails the
  // test here.
  NamespaceAccess snapshot(const Caller& caller) {
    return must(run([&](sql::Conn& c) -> ApiResult<NamespaceAccess> {
      ProjectAccess a = TROV_TRY(resolve_project_access(c, caller, "demo", Role::Read));
      return api(load_namespace_access(c, a, caller));
    }));
  }
  // Returns the raw result so that refusals can be examined; wrap it in must where success is
  // expected.
  ApiResult<void> set(std::string_view ns, std::vector<Grant> grants, bool listed = true) {
    return run([&](sql::Conn& c) { return set_namespace(c, project_, ns, listed, grants); });
  }
  // The numbers must match the insert order in SetUp, as the ids are taken from here and not
  // looked up.
  Caller alice = person(1, "alice"), bob = person(2, "bob"), carol = person(3, "carol");
  int64_t project_ = 0;
};

TEST_P(ProjectTest, ANewProjectIsReadyToUse) {
  // Whoever creates a project is its admin, with no separate membership step.
  auto a = must(run([&](sql::Conn& c) { return project_for_role(c, alice, "demo", Role::Admin); }));
  EXPECT_EQ(a.role, Role::Admin);
  // The mainline begins with an entry 0 that has the empty tree and belongs to no land, so a new
  // project already has a tip.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mainline WHERE project_id = ?1 AND seq = 0 AND tree = ?2 AND land_id IS NULL",
                  {project_, object::empty_tree_id()}),
            1);
  // The "team" namespace exists from the start and members may read it. The access cases below
  // build on this grant.
  EXPECT_EQ(count("SELECT COUNT(*) FROM namespace_grants WHERE project_id = ?1 AND namespace = 'team' AND "
                  "principal = 'members' AND access = 'read'",
                  {project_}),
            1);
  auto dup = run([&](sql::Conn& c) { return create_project(c, alice, "demo", ""); });
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().status, 409);
  EXPECT_EQ(dup.error().message, "project \"demo\" already exists");
  // The name is also sent as data, so a client need not parse it out of the message.
  EXPECT_EQ(json::to_string(*dup.error().detail), R"({"name":"demo"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);
}

TEST_P(ProjectTest, NamespaceAccessFollowsGrantsAndOwners) {
  exec(fmt::format("INSERT INTO members (project_id, user_id, role) VALUES ({}, 2, 'developer')", project_));
  must(set("team/backend", {Grant{"user:carol", Role::Write}}));
  must(set("open", {Grant{"public", Role::Read}}));
  // The doubled braces are fmt escapes; the stored text is {"public":true}. This comes before the
  // snapshots, so that carol and the anonymous caller, who are not members, can resolve the
  // project.
  exec(fmt::format("UPDATE projects SET rules = '{{\"public\":true}}' WHERE id = {}", project_));
  NamespaceAccess admin = snapshot(alice), member = snapshot(bob), outsider = snapshot(carol);
  NamespaceAccess anon = must(run([&](sql::Conn& c) -> ApiResult<NamespaceAccess> {
    ProjectAccess a = TROV_TRY(resolve_project_access(c, anonymous_caller(), "demo", Role::Read));
    return api(load_namespace_access(c, a, anonymous_caller()));
  }));
  // Grants add up along the path. Carol's write on team/backend also covers team/backend/deep but
  // not team. Bob is not named on team/backend and still reads it through the members grant on
  // team. A personal namespace belongs to its user alone: even the project admin gets None on
  // ~bob/design.
  struct Case {
    const NamespaceAccess* who;
    const char* ns;
    NsAccess level;
  } cases[] = {
      {&member, "team", NsAccess::Read},         {&member, "team/x", NsAccess::Read},
      {&outsider, "team", NsAccess::None},       {&admin, "team", NsAccess::Write},
      {&outsider, "team/backend", NsAccess::Write}, {&outsider, "team/backend/deep", NsAccess::Write},
      {&member, "team/backend", NsAccess::Read}, {&member, "~bob/design", NsAccess::Write},
      {&admin, "~bob/design", NsAccess::None},   {&anon, "~bob", NsAccess::None},
      {&anon, "open", NsAccess::Read},           {&anon, "team", NsAccess::None},
      {&member, "nowhere", NsAccess::None},
  };
  for (const Case& c : cases) EXPECT_EQ(namespace_access_level(*c.who, c.ns), c.level) << c.ns << " for " << c.who->user;
  // The owner sees a changeset even without access to its namespace. Carol has None on team, so
  // her own (3) is visible and bob's (2) is not.
  EXPECT_TRUE(changeset_visible(outsider, carol, 3, "team"));
  EXPECT_FALSE(changeset_visible(outsider, carol, 2, "team"));
  // Read on team would be inherited, but five segments are too deep for a namespace name, so the
  // answer is no.
  EXPECT_FALSE(namespace_visible(member, "team/a/b/c/d"));

  auto theirs = check_namespace_use(snapshot(alice), "~bob");
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().status, 403);
  EXPECT_EQ(theirs.error().hint, "yours is ~alice; put a sub-namespace under it, like ~alice/design");
  // A nested name gets a hint about its missing top-level part, while the plain "team" below gets
  // only the short hint.
  auto missing = check_namespace_use(member, "ops/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no namespace \"ops/x\" you can use");
  EXPECT_EQ(missing.error().hint,
            "a sub-namespace needs its top-level namespace \"ops\"; list them with `trov namespace list`");
  EXPECT_EQ(check_namespace_use(outsider, "team").error().hint, "list namespaces with `trov namespace list`");
  // Read access, here inherited from team, is enough to use a namespace.
  EXPECT_TRUE(check_namespace_use(member, "team/x"));
}

TEST_P(ProjectTest, SettingANamespaceChecksEverythingBeforeWriting) {
  // A null message means that only the status is compared.
  struct Case {
    const char* ns;
    std::vector<Grant> grants;
    int status;
    const char* message;
  } cases[] = {
      {"~me", {}, 400, "personal namespaces (~user) cannot be configured"},
      {"ops/x", {}, 404, "no namespace \"ops\" for \"ops/x\" to inherit from"},
      {"ops", {Grant{"everyone", Role::Read}}, 400, "unknown principal \"everyone\""},
      {"ops", {Grant{"members", Role::Admin}}, 400, "namespace grants are read or write"},
      {"a/b/c/d/e", {}, 400, nullptr},
  };
  for (const Case& c : cases) {
    auto r = set(c.ns, c.grants);
    ASSERT_FALSE(r) << c.ns;
    EXPECT_EQ(r.error().status, c.status);
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // The one row is "team" from the project's creation, so none of the refused calls wrote
  // anything.
  EXPECT_EQ(count("SELECT COUNT(*) FROM namespaces WHERE project_id = ?1", {project_}), 1);
  // Reconfiguring replaces the grants and keeps the row.
  must(set("team", {}, false));
  // The new list replaces the old one as a whole, so an empty list also removes the members grant
  // that the project started with.
  EXPECT_EQ(count("SELECT COUNT(*) FROM namespace_grants WHERE project_id = ?1", {project_}), 0);
  EXPECT_EQ(count("SELECT listed FROM namespaces WHERE project_id = ?1 AND name = 'team'", {project_}), 0);
}

TEST_P(ProjectTest, ProjectListShowsWhatTheCallerCanSee) {
  must(run([&](sql::Conn& c) { return create_project(c, bob, "open", ""); }));
  must(run([&](sql::Conn& c) { return create_project(c, bob, "secret", ""); }));
  must(run([&](sql::Conn& c) { return create_project(c, bob, "away", ""); }));
  // "away" is made public and also marked as moved, to show that the move wins over both public
  // access and ownership.
  exec("UPDATE projects SET rules = '{\"public\":true}' WHERE name IN ('open', 'away');"
       "INSERT INTO project_moves (project_id, state, server, project, user_id, created_at) "
       "SELECT id, 'moved', 'https://x', 'away', 2, 't' FROM projects WHERE name = 'away';");
  auto names = [&](const Caller& c) { return must(run([&](sql::Conn& conn) { return visible_project_names(conn, c); })); };
  using S = std::vector<std::string>;
  // Alice sees her own project and the public one. Bob's "secret" stays hidden from her, and names
  // come back sorted.
  EXPECT_EQ(names(alice), (S{"demo", "open"}));
  EXPECT_EQ(names(bob), (S{"open", "secret"}));
  EXPECT_EQ(names(anonymous_caller()), (S{"open"}));
  Caller limited = bob;
  limited.project_limit = must_db(run([](sql::Conn& c) {
    return sql::query_row(c, "SELECT id FROM projects WHERE name = 'secret'", {}, sql::decode_i64);
  }));
  // The limit narrows the list to one project and removes even the public "open".
  EXPECT_EQ(names(limited), (S{"secret"}));
}

TEST_P(ProjectTest, EventsAndSavedViews) {
  json::Value detail = json::Value::object();
  // Keys are set out of order on purpose: the stored text below has them sorted, so equal details
  // give equal text.
  detail.set("zeta", 1);
  detail.set("alpha", "x");
  must_db(run([&](sql::Conn& c) { return insert_event(c, alice, std::nullopt, "user.create", detail); }));
  must_db(run([&](sql::Conn& c) { return insert_event(c, alice, project_, "project.create", json::Value::object()); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE project_id IS NULL AND detail = '{\"alpha\":\"x\",\"zeta\":1}'"), 1);
  // An event of a rolled-back transaction leaves no row.
  auto failed = run([&](sql::Conn& c) -> sql::DbResult<void> {
    auto tx = TROV_TRY(c.begin());
    TROV_TRY(insert_event(c, alice, project_, "x", json::Value::object()));
    return tx.rollback();
  });
  // What succeeded here is the rollback itself. The count then stays at the two events written
  // before it.
  ASSERT_TRUE(failed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 2);

  must_db(run([&](sql::Conn& c) -> sql::DbResult<void> {
    // The empty name is a view of its own: it can be queried, but the list of saved views leaves
    // it out.
    TROV_TRY(save_view(c, 1, project_, "changesets", "", "state:active"));
    TROV_TRY(save_view(c, 1, project_, "changesets", "mine", "owner:alice"));
    TROV_TRY(save_view(c, 1, project_, "changesets", "b", "x"));
    // Saving under a name already in use replaces the query, so "b" ends as "y" and is listed
    // once.
    TROV_TRY(save_view(c, 1, project_, "changesets", "b", "y"));
    // This view and the next differ in user or in page, and must not show up in the list for user
    // 1 and "changesets".
    TROV_TRY(save_view(c, 2, project_, "changesets", "other", "z"));
    TROV_TRY(save_view(c, 1, project_, "tasks", "t", "z"));
    return {};
  }));
  auto views = must_db(run([&](sql::Conn& c) { return list_saved_views(c, 1, project_, "changesets"); }));
  EXPECT_EQ(views, (std::vector<std::pair<std::string, std::string>>{{"b", "y"}, {"mine", "owner:alice"}}));
  EXPECT_EQ(must_db(run([&](sql::Conn& c) { return saved_view_query(c, 1, project_, "changesets", ""); })),
            "state:active");
  must_db(run([&](sql::Conn& c) { return delete_saved_view(c, 1, project_, "changesets", "mine"); }));
  // Deleting a view that is already gone is no error.
  must_db(run([&](sql::Conn& c) { return delete_saved_view(c, 1, project_, "changesets", "mine"); }));
  EXPECT_EQ(must_db(run([&](sql::Conn& c) { return saved_view_query(c, 1, project_, "changesets", "mine"); })),
            std::nullopt);
}

// Readers that ask for "ids above the last one seen" must never skip an
// event: ids become visible in increasing order.
TEST_P(ProjectTest, EventIdsBecomeVisibleInOrder) {
  if (!pg()) GTEST_SKIP() << "SQLite writes one transaction at a time";
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w)
    writers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto r = run([&](sql::Conn& c) -> sql::DbResult<void> {
          // The id is taken here but becomes visible only at commit. The sleeps of 0, 1 and 2 ms
          // let transactions overlap, so that without ordering a higher id could be committed
          // before a lower one.
          TROV_TRY(insert_event(c, alice, project_, "x", json::Value::object()));
          // Hold the transaction open a little, as real operations do.
          std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
          return {};
        });
        EXPECT_TRUE(r) << r.error().display();
      }
    });
  int64_t last = 0;
  std::vector<int64_t> seen;
  // Works like a real reader and remembers only the highest id. If 7 became visible before 6, last
  // would move to 7 and 6 would never be returned.
  auto poll = [&] {
    auto ids = must_db(run([&](sql::Conn& c) {
      return sql::query_all(c, "SELECT id FROM events WHERE project_id = ?1 AND id > ?2 ORDER BY id",
                                {project_, last}, [](const sql::Row& r) { return r.get_i64(0); });
    }));
    for (int64_t id : ids) seen.push_back(id);
    if (!ids.empty()) last = ids.back();
  };
  // Only this thread touches last and seen until it is joined, so they need no lock.
  std::thread reader([&] {
    while (!stop) poll();
  });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  // Picks up events committed after the reader's last round; without it the total could fall short
  // although nothing was skipped.
  poll();
  int64_t total = count("SELECT COUNT(*) FROM events WHERE project_id = ?1", {project_});
  // 6 writers with 25 events each.
  EXPECT_EQ(total, 150);
  EXPECT_EQ(int64_t(seen.size()), total) << "a reader skipped events";
}

TROV_DB_BOTH_BACKENDS(ProjectTest);

}  // namespace
}  // namespace trov::db::testing
