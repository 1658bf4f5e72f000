/*
 * Checks the rules that keep a project with at least one member and one admin, whether a change
 * comes through a member's role or through the definition of a role. Both helpers act as ann, and
 * the single test builds on its own earlier steps, so the order of its calls matters.
 */
#include "server/land/members.h"

#include <gtest/gtest.h>

#include "tests/land/land_fixture.h"

namespace trov {
namespace {

class MembersTest : public test::LandFixture {
 protected:
  // A role of nullopt removes the member. Access is looked up again on each call because the test
  // changes ann's own role between calls.
  db::ApiResult<void> set(const std::string& user, std::optional<std::string> role) {
    auto a = access(ann);
    return db.run([&](sql::Conn& c) { return ops::set_member(c, ann, a, user, role); });
  }
  db::ApiResult<void> define(const std::string& name, std::vector<Ability> abilities, std::string description = "") {
    auto a = access(ann);
    return db.run([&](sql::Conn& c) {
      return ops::set_project_role(c, ann, a, name, ops::SetProjectRole{std::move(abilities), description});
    });
  }
};

TEST_P(MembersTest, GuardsKeepAMemberAndAnAdmin) {
  auto only = set("ann", std::nullopt);
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error().error, "last_member");
  EXPECT_EQ(only.error().message, "ann is the project's only member");
  make_user("bob");
  // The padded name is accepted and stored trimmed, as the later role_name and event checks show.
  ASSERT_TRUE(set("bob", " developer "));
  auto demote = set("ann", "developer");
  ASSERT_FALSE(demote);
  EXPECT_EQ(demote.error().error, "last_admin");
  EXPECT_EQ(text("SELECT role FROM members WHERE user_id = " + std::to_string(ann.user_id)), "admin");

  // boss carries the Admin ability, so ann can leave the role admin for it without tripping the
  // last_admin guard that stopped the move to developer.
  ASSERT_TRUE(define("boss", {Ability::Admin, Ability::Code}));
  ASSERT_TRUE(set("ann", "boss"));
  auto members = db.run([&](sql::Conn& c) { return ops::list_members(c, project); });
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].role_name, "boss");
  EXPECT_EQ((*members)[0].role, Role::Admin);
  EXPECT_EQ((*members)[1].role_name, "developer");

  // ann is the sole holder of an admin role here, bob being a developer, so redefining boss is
  // refused just as demoting her was.
  auto drop = define("boss", {Ability::Code});
  ASSERT_FALSE(drop);
  EXPECT_EQ(drop.error().message, "taking admin away from boss would leave the project without an admin");
  auto builtin = define("developer", {});
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error().error, "builtin_role");
  // The limit is inclusive: 300 characters pass and 301 fail. The accepted call also adds the
  // fifth role counted below.
  EXPECT_TRUE(define("developers", {}, std::string(300, 'x')));
  EXPECT_FALSE(define("developers", {}, std::string(301, 'x')));

  auto a = access(ann);
  auto in_use = db.run([&](sql::Conn& c) { return ops::delete_project_role(c, ann, a, "boss"); });
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error().message, "ann still have the role boss");
  auto roles = db.run([&](sql::Conn& c) { return ops::list_project_roles(c, project); });
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 5u);
  EXPECT_EQ((*roles)[0].name, "admin");
  EXPECT_EQ((*roles)[3].name, "boss");
  EXPECT_EQ((*roles)[3].members, 1);
  // bob's change is the oldest event, so the refused removal of ann before it recorded nothing.
  EXPECT_EQ(text("SELECT detail FROM events WHERE kind = 'member.set' ORDER BY id LIMIT 1"),
            "{\"role\":\"developer\",\"user\":\"bob\"}");
  // Role names match by exact case, so Admin does not find admin.
  auto missing = set("bob", "Admin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no role Admin in this project");
}

TROV_BOTH_BACKENDS_PACKS_ON_AND_OFF(MembersTest);

}  // namespace
}  // namespace trov
