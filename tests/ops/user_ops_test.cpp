// Creating users with organisations on: each new user gets a personal
// organisation, and a name whose personal organisation is taken is refused
// with nothing written; on both back ends.

#include <gtest/gtest.h>

#include <string>

#include "server/db/users.h"
#include "server/ops/tenancy.h"
#include "server/ops/user_ops.h"
#include "tests/db/db_fixture.h"

namespace trov::identity_ops {
namespace {

using db::testing::DbTest;
using db::testing::must;

// Being tied to the scope, the switch goes off again even when an ASSERT ends the test early.
struct OrganisationsOn {
  OrganisationsOn() { tenancy::set_organisations_enabled(true); }
  ~OrganisationsOn() { tenancy::set_organisations_enabled(false); }
};

class UserOps : public DbTest {};

TEST_P(UserOps, NewUsersGetAPersonalOrganisationUnlessItsNameIsTaken) {
  OrganisationsOn on;
  const int64_t ann = must(run([](sql::Conn& c) { return db::create_user(c, "ann", true); }));
  const db::Caller admin = db::testing::person(ann, "ann", Role::Admin, true);
  // An ordinary organisation owned by ann takes the name that ivy's personal one would need, while
  // no user ivy exists. The refusal below can therefore only come from the organisation's name.
  must(run([&](sql::Conn& c) { return tenancy::create_org(c, tenancy::personal_org_name("ivy"), ann, false); }));

  auto taken = run([&](sql::Conn& c) { return admin_create_user(c, admin, api::CreateUser{"ivy", false, {}}); });
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().status, 409);
  EXPECT_EQ(taken.error().error, "exists");
  EXPECT_EQ(taken.error().message, R"(the name "ivy" is taken)");
  // A refused creation must not leave a user without a personal organisation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE name = 'ivy'"), 0);

  api::IssuedToken hal =
      must(run([&](sql::Conn& c) { return admin_create_user(c, admin, api::CreateUser{"Hal", false, {}}); }));
  EXPECT_EQ(hal.user.name, "Hal");
  // The user keeps the capital H, but the organisation is looked up by the lowered name that
  // personal_org_name gives.
  auto org = must(run([](sql::Conn& c) { return tenancy::find_org_by_name(c, tenancy::personal_org_name("Hal")); }));
  ASSERT_TRUE(org);
  // This field marks the organisation as a personal one.
  EXPECT_TRUE(org->personal_user_id);
}

TROV_DB_BOTH_BACKENDS(UserOps);

}  // namespace
}  // namespace trov::identity_ops
