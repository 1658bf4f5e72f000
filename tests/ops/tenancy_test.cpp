// Organisations, their members and invitations on both back ends, and the
// naming of projects with the organisations switch off and on.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <string>

#include "server/db/projects.h"
#include "server/db/users.h"
#include "server/ops/tenancy.h"
#include "tests/db/db_fixture.h"

namespace trov::tenancy {
namespace {

using db::testing::DbTest;
using db::testing::must;

// Turns organisations on for one test and off again after it.
struct OrganisationsOn {
  // The switch is shared by the whole process. The destructor also runs when a failed ASSERT
  // returns from the test early, so later tests start with it off. It sets the switch to off and
  // does not restore an earlier value, so two of these should not be nested.
  OrganisationsOn() { set_organisations_enabled(true); }
  ~OrganisationsOn() { set_organisations_enabled(false); }
};

// Expected names are built from this value, so the tests hold whatever the suffix is.
const std::string kSuffix = personal_org_suffix();

// A name needs at least two labels, in lower case, each of 1 to 63 bytes, with no hyphen at either
// end; the last may not be digits alone. The two longest names test the labels: the first is 253
// bytes (three of 61, one of 67, three dots) and fails with its label of 67, while the second has
// 250 bytes in short labels and passes.
TEST(Tenancy, DomainNames) {
  const std::pair<std::string, bool> cases[] = {
      {"a.b", true},
      {"acme.example", true},
      {"x-1.acme.example", true},
      {"Acme.example", false},
      {"localhost", false},
      {"acme.123", false},
      {"-acme.example", false},
      {"acme-.example", false},
      {"acme..example", false},
      {"acme.example.", false},
      {"ac_me.example", false},
      {std::string(63, 'a') + ".example", true},
      {std::string(64, 'a') + ".example", false},
      {std::string(61, 'a') + "." + std::string(61, 'b') + "." + std::string(61, 'c') + "." + std::string(67, 'd'), false},
      {std::string(61, 'a') + "." + std::string(61, 'b') + "." + std::string(61, 'c') + "." + std::string(61, 'd') + ".ee", true},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_domain_name(name), ok) << name << " (" << name.size() << ")";
  // Only ASCII letters are lowered: the A becomes a, while the Ä stays as it is.
  EXPECT_EQ(personal_org_name("Alice-Ä"), "alice-Ä." + kSuffix);
  EXPECT_TRUE(is_personal_domain(kSuffix));
  EXPECT_TRUE(is_personal_domain("bob." + kSuffix));
  // The suffix must be the whole name or follow a dot; ending in the same letters is not enough.
  EXPECT_FALSE(is_personal_domain("bob" + kSuffix));
}

// The part before the guard needs the switch off, and the part after it runs with it on until the
// test returns, so the order of the two halves matters.
TEST(Tenancy, ProjectNamesFollowTheSwitch) {
  db::Caller alice = db::testing::person(1, "Alice");
  EXPECT_FALSE(organisations_enabled());
  EXPECT_TRUE(check_project_name_form("team-app"));
  // With the switch off a name with a slash is refused, and qualifying or displaying a name
  // returns it unchanged.
  EXPECT_EQ(check_project_name_form("acme.example/app").error().status, 400);
  EXPECT_EQ(qualify_project_name(alice, "web"), "web");
  EXPECT_EQ(display_project_name("alice." + kSuffix + "/web"), "alice." + kSuffix + "/web");
  EXPECT_FALSE(db::organisations_enabled());

  OrganisationsOn on;
  // The database layer answers for the switch too, and has to follow a change made through the
  // tenancy functions.
  EXPECT_TRUE(db::organisations_enabled());
  EXPECT_TRUE(check_project_name_form("acme.example/app"));
  struct Refusal {
    std::string name;
    std::string message;
  };
  // The shape is checked first: exactly one slash with text on both sides. Only then is the part
  // before it checked as an organization name, which is why Acme.example/app gets a different
  // message from the other four.
  const Refusal refusals[] = {
      {"team-app", "project names here are <organization>/<name>, not team-app"},
      {"/app", "project names here are <organization>/<name>, not /app"},
      {"acme.example/", "project names here are <organization>/<name>, not acme.example/"},
      {"acme.example/a/b", "project names here are <organization>/<name>, not acme.example/a/b"},
      {"Acme.example/app", "Acme.example is not an organization name"},
  };
  for (const Refusal& r : refusals) {
    auto e = check_project_name_form(r.name);
    ASSERT_FALSE(e) << r.name;
    EXPECT_EQ(e.error().status, 400);
    EXPECT_EQ(e.error().message, r.message);
  }
  EXPECT_EQ(check_project_name_form("team-app").error().hint, "for your own projects use <you>." + kSuffix + "/<name>");
  // A bare name goes under the caller's personal organisation, whose name is in lower case:
  // Alice's web becomes alice, the suffix, then /web. A name that already has an organisation is
  // kept.
  EXPECT_EQ(qualify_project_name(alice, "web"), "alice." + kSuffix + "/web");
  EXPECT_EQ(qualify_project_name(alice, "acme.example/web"), "acme.example/web");
  // The short form with @ is used only when exactly one non-empty label stands before the suffix.
  // So a.lice and the empty label below are shown in full, as is an ordinary organisation.
  EXPECT_EQ(display_project_name("alice." + kSuffix + "/web"), "@alice/web");
  EXPECT_EQ(display_project_name("alice." + kSuffix), "@alice");
  EXPECT_EQ(display_project_name("acme.example/web"), "acme.example/web");
  EXPECT_EQ(display_project_name("a.lice." + kSuffix + "/web"), "a.lice." + kSuffix + "/web");
  EXPECT_EQ(display_project_name("." + kSuffix + "/web"), "." + kSuffix + "/web");
  // The extra parentheses keep the commas of the braced pair from being taken as separators of the
  // macro's arguments.
  EXPECT_EQ(split_project_name("acme.example/web"), (std::pair<std::string, std::string>{"acme.example", "web"}));
  EXPECT_EQ(split_project_name("web"), std::nullopt);
  EXPECT_EQ(split_project_name("a/b/c"), std::nullopt);
}

class Organisations : public DbTest {
 protected:
  // A skip or fatal failure in the base SetUp returns only from that function, so it is checked
  // here before the database is used. The users are made afresh for each test.
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    alice = user("Alice");
    bob = user("bob");
  }
  // Gives the new user's id, or 0 after a failure, which is recorded without stopping the caller.
  int64_t user(const char* name) {
    auto r = run([&](sql::Conn& c) { return db::create_user(c, name, false); });
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : 0;
  }
  template <class F>
  auto in_db(F&& op) {
    return run([&](sql::Conn& c) { return op(c); });
  }
  int64_t alice = 0, bob = 0;
};

TEST_P(Organisations, CreateMembersAndTheLastOwner) {
  int64_t acme = must(in_db([&](sql::Conn& c) { return create_org(c, "acme.example", alice, false); }));
  // A taken name is a conflict for any caller: bob is refused although alice made the
  // organisation.
  auto again = in_db([&](sql::Conn& c) { return create_org(c, "acme.example", bob, false); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 409);
  EXPECT_EQ(again.error().message, "the organization acme.example already exists");
  auto bad = in_db([&](sql::Conn& c) { return create_org(c, "Acme.example", bob, false); });
  EXPECT_EQ(bad.error().message, "Acme.example is not a domain name");

  // The personal organisation is made once, on first use, and listed first.
  Org mine = must(in_db([&](sql::Conn& c) { return personal_org(c, alice); }));
  EXPECT_EQ(mine.name, "alice." + kSuffix);
  EXPECT_EQ(mine.personal_user_id, alice);
  EXPECT_EQ(must(in_db([&](sql::Conn& c) { return personal_org(c, alice); })).id, mine.id);
  // Made after acme.example but listed before it, as the ordinary organisations go by name. By
  // name alone aaa.example would also precede alice's personal one, so the order below shows that
  // the personal one is put first on purpose.
  must(in_db([&](sql::Conn& c) { return create_org(c, "aaa.example", alice, false); }));
  auto orgs = must(in_db([&](sql::Conn& c) { return orgs_of_user(c, alice); }));
  ASSERT_EQ(orgs.size(), 3u);
  EXPECT_EQ(orgs[0].first.name, mine.name);
  EXPECT_EQ(orgs[1].first.name, "aaa.example");
  EXPECT_EQ(orgs[2].first.name, "acme.example");
  EXPECT_EQ(orgs[2].second, OrgRole::Owner);

  // The only owner can be neither demoted nor removed; with two owners either can go.
  for (bool removal : {false, true}) {
    auto r = in_db([&](sql::Conn& c) {
      return removal ? remove_org_member(c, acme, alice) : set_org_role(c, acme, alice, OrgRole::Admin);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error, "last_owner");
    EXPECT_EQ(r.error().hint, "make someone else an owner first");
  }
  // The result tells whether a member was added. The second call returns false and leaves the role
  // alone, so bob stays a Member although Admin was asked for.
  EXPECT_TRUE(must(in_db([&](sql::Conn& c) { return join_org(c, acme, bob, OrgRole::Member); })));
  EXPECT_FALSE(must(in_db([&](sql::Conn& c) { return join_org(c, acme, bob, OrgRole::Admin); })));
  EXPECT_EQ(must(in_db([&](sql::Conn& c) { return org_role(c, acme, bob); })), OrgRole::Member);
  // Bob has to become an owner before alice is demoted, or the next call would fail with
  // last_owner. Alice can then be removed, and bob is the one owner counted below.
  must(in_db([&](sql::Conn& c) { return set_org_role(c, acme, bob, OrgRole::Owner); }));
  must(in_db([&](sql::Conn& c) { return set_org_role(c, acme, alice, OrgRole::Member); }));
  must(in_db([&](sql::Conn& c) { return remove_org_member(c, acme, alice); }));
  EXPECT_EQ(must(in_db([&](sql::Conn& c) { return org_role(c, acme, alice); })), std::nullopt);
  EXPECT_EQ(must(in_db([&](sql::Conn& c) { return owner_count(c, acme); })), 1);

  // Join tokens.
  EXPECT_EQ(must(in_db([&](sql::Conn& c) { return find_org_by_join_token(c, ""); })), std::nullopt);
  auto token = must(in_db([&](sql::Conn& c) { return set_join_token(c, acme, true); }));
  ASSERT_TRUE(token);
  // 36 hexadecimal digits, which is 18 bytes.
  EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{36}")));
  EXPECT_EQ(must(in_db([&](sql::Conn& c) { return find_org_by_join_token(c, *token); }))->id, acme);
  // Switching the token off returns none, and the old token no longer finds the organisation.
  EXPECT_EQ(must(in_db([&](sql::Conn& c) { return set_join_token(c, acme, false); })), std::nullopt);
  EXPECT_EQ(must(in_db([&](sql::Conn& c) { return find_org_by_join_token(c, *token); })), std::nullopt);
}

TEST_P(Organisations, Invitations) {
  int64_t acme = must(in_db([&](sql::Conn& c) { return create_org(c, "acme.example", alice, false); }));
  int64_t other = must(in_db([&](sql::Conn& c) { return create_org(c, "other.example", alice, false); }));
  // Returns the token itself, which the tests need because the table cannot give it back.
  auto invite = [&](int64_t org, const char* email, OrgRole role) {
    return must(in_db([&](sql::Conn& c) { return create_invite(c, org, email, role, alice); }));
  };
  std::string first = invite(acme, "Bob@Example.com", OrgRole::Admin);
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM org_invites WHERE token_hash = ?1", {first}), 0);  // only its hash is kept
  // Trimmed and in lower case this is the address invited before, so the new invitation takes the
  // place of the first, whose token is no longer found. The one from the other organisation is
  // kept, as the replacement is per organisation.
  std::string second = invite(acme, "  bob@example.COM ", OrgRole::Admin);
  std::string elsewhere = invite(other, "bob@example.com", OrgRole::Member);
  EXPECT_EQ(must(in_db([&](sql::Conn& c) { return find_invite(c, first); })), std::nullopt);
  // Blanks, tabs and line ends around a token are ignored.
  auto found = must(in_db([&](sql::Conn& c) { return find_invite(c, "\t" + second + " \n"); }));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->email, "bob@example.com");
  EXPECT_EQ(found->invited_by, "Alice");
  EXPECT_EQ(found->role, OrgRole::Admin);
  EXPECT_TRUE(must(in_db([&](sql::Conn& c) { return find_invite(c, elsewhere); })));

  // Accepting never lowers a role and uses the invitation up.
  must(in_db([&](sql::Conn& c) { return upsert_org_member(c, other, bob, OrgRole::Owner); }));
  EXPECT_EQ(must(in_db([&](sql::Conn& c) { return accept_invite(c, elsewhere, bob); })).org_id, other);
  EXPECT_EQ(must(in_db([&](sql::Conn& c) { return org_role(c, other, bob); })), OrgRole::Owner);
  auto used = in_db([&](sql::Conn& c) { return accept_invite(c, elsewhere, bob); });
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().status, 404);
  EXPECT_EQ(used.error().message, "this invitation has expired, was withdrawn or was already used");
  must(in_db([&](sql::Conn& c) { return accept_invite(c, second, bob); }));
  EXPECT_EQ(must(in_db([&](sql::Conn& c) { return org_role(c, acme, bob); })), OrgRole::Admin);

  // Expired invitations are not found; pending ones list newest first.
  std::string late = invite(acme, "carol@example.com", OrgRole::Member);
  invite(acme, "dan@example.com", OrgRole::Member);
  // An expiry set to the present moment already counts as expired, so the test need not wait.
  exec(fmt::format("UPDATE org_invites SET expires_at = '{}' WHERE email = 'carol@example.com'", format_now_rfc3339()));
  EXPECT_EQ(must(in_db([&](sql::Conn& c) { return find_invite(c, late); })), std::nullopt);
  // Dating this one back makes the order certain; invitations made in quick succession could
  // otherwise carry nearly the same time.
  exec("UPDATE org_invites SET created_at = '2020-01-01T00:00:00Z' WHERE email = 'dan@example.com'");
  invite(acme, "eve@example.com", OrgRole::Member);
  auto pending = must(in_db([&](sql::Conn& c) { return pending_invites(c, acme); }));
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].email, "eve@example.com");
  EXPECT_EQ(pending[1].email, "dan@example.com");
  must(in_db([&](sql::Conn& c) { return withdraw_invite(c, acme, " EVE@example.com"); }));
  EXPECT_EQ(must(in_db([&](sql::Conn& c) { return pending_invites(c, acme); })).size(), 1u);
  // The expired one went when a later invitation was made.
  EXPECT_EQ(count("SELECT COUNT(*) FROM org_invites WHERE email = 'carol@example.com'"), 0);
}

TEST_P(Organisations, ProjectsAreCreatedUnderAnOrganisationOfTheCaller) {
  OrganisationsOn on;
  db::Caller a = db::testing::person(alice, "Alice");
  db::Caller b = db::testing::person(bob, "bob");
  must(in_db([&](sql::Conn& c) { return create_org(c, "acme.example", alice, false); }));
  struct Case {
    // Points to one of the two callers above, which outlive the table.
    const db::Caller* who;
    std::string name;
    int status;  // 0: created
    std::string message;
  };
  // The rows run in order against one database. An organisation that exists but is not bob's gives
  // 403, and one that does not exist gives 404. Alice's personal organisation has not been made
  // here, and bob's use of its name does not make it; only its own user's first use does.
  const Case cases[] = {
      {&a, "acme.example/web", 0, ""},
      {&b, "acme.example/api", 403, "you are not a member of acme.example"},
      {&b, "nowhere.example/api", 404, "there is no organization named nowhere.example"},
      {&b, "bob." + kSuffix + "/api", 0, ""},  // the personal organisation is made on the way
      {&b, "alice." + kSuffix + "/api", 404, "there is no organization named alice." + kSuffix},
      {&b, "api", 400, "project names here are <organization>/<name>, not api"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = in_db([&](sql::Conn& conn) { return db::create_project(conn, *c.who, c.name, ""); });
    if (c.status == 0) {
      ASSERT_TRUE(r) << r.error().message;
      // The join proves that the project is stored under its full name and also linked to an
      // existing organisation.
      EXPECT_EQ(count("SELECT COUNT(*) FROM projects p JOIN orgs o ON o.id = p.org_id WHERE p.name = ?1",
                      {c.name}),
                1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status, c.status);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // The refusal's hint names the caller's own organisation, so it depends on who asks.
  auto refused = in_db([&](sql::Conn& conn) { return check_project_name(conn, b, "acme.example/x"); });
  EXPECT_EQ(refused.error().hint, "create it under your own organization: bob." + kSuffix + "/<name>");
}

TROV_DB_BOTH_BACKENDS(Organisations);

}  // namespace
}  // namespace trov::tenancy
