// Personas, the administration of users, full tokens issued to users and
// impersonation, through the real `trov serve` on loopback, on both back
// ends.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/identity.h"
#include "core/hash.h"
#include "core/json_record.h"
#include "core/rfc3339.h"
#include "server/db/projects.h"
#include "server/db/tokens.h"
#include "server/db/users.h"
#include "tests/db/db_fixture.h"
#include "tests/http/served_db.h"

namespace trov::test {
namespace {

using sql::testing::Backend;

// The three arguments are the error code, the message and an optional hint. Refusals are compared
// as whole bodies, so a change in any of them fails the tests.
const std::string kSignedIn = error_json("unauthorized", "this needs a signed-in user", "run `trov login <url>`");
// The same answer covers a revoked token and the token of a disabled user, so a client cannot tell
// the two apart.
const std::string kInvalid =
    error_json("unauthorized", "invalid or revoked token", "sign in again with `trov login <url>`");
const std::string kNeedsAdmin = error_json("forbidden", "this needs a server admin");
// Shared by the refusals of persona names and of user names, which follow one rule.
const std::string kNoNameRule = "use 1-64 letters, digits, '-', '_' or '.', starting with a letter or digit";

struct Refusal {
  const char* name;
  std::string method, path;
  std::optional<std::string> token;
  std::optional<std::string> body;
  int status;
  std::string answer;  // the whole JSON answer; empty: status only
};

// `trov serve init` (server admin ann), then: ann's write-scope, project-
// limited and two-hour tokens; sam, a site admin but no server admin; bob and
// dora, ordinary users (dora made without an avatar row and with 300 bytes of
// uploads); carol, disabled; then the server.
class UserAdmin : public ServedDbTest {
 protected:
  void SetUp() override {
    init_db();
    // A skip or a fatal failure inside init_db() only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // TROV_TRY leaves the lambda with the first error, so a seeding step that fails stops the ones
    // after it.
    with_db([&](sql::Conn& c) -> db::ApiResult<void> {
      int64_t ann = TROV_TRY(db::user_id_by_name(c, "ann"));
      TROV_TRY(db::create_project(c, db::testing::person(ann, "ann", Role::Admin, true), "demo", ""));
      int64_t demo = TROV_TRY(db::api(
          sql::query_row(c, "SELECT id FROM projects WHERE name = 'demo'", {}, sql::decode_i64)));
      ann_write = TROV_TRY(db::api(db::insert_token(c, ann, options(Role::Write))));
      // Admin scope but tied to one project: what refuses this token must be the project limit,
      // not its scope.
      db::TokenOptions limited = options(Role::Admin);
      limited.project_id = demo;
      ann_limited = TROV_TRY(db::api(db::insert_token(c, ann, limited)));
      db::TokenOptions brief = options(Role::Admin);
      // Two hours from now, kept as the exact string so that tests can check that a token issued
      // with ann_short carries this very expiry.
      short_expiry = format_rfc3339(static_cast<int64_t>(std::time(nullptr)) + 7200);
      brief.expires_at = short_expiry;
      ann_short = TROV_TRY(db::api(db::insert_token(c, ann, brief)));

      int64_t sam_id = TROV_TRY(db::create_user(c, "sam", false));
      // create_user() is passed false for the server admin flag, and the site admin mark is then
      // set directly in the row. This keeps sam an admin of one sort only.
      TROV_TRY(db::api(c.execute("UPDATE users SET site_admin = 1 WHERE id = ?1", {sam_id})));
      sam = TROV_TRY(db::api(db::insert_full_token(c, sam_id, "sam's")));
      int64_t bob_id = TROV_TRY(db::create_user(c, "bob", false));
      bob = TROV_TRY(db::api(db::insert_full_token(c, bob_id, "bob's")));
      bob_write = TROV_TRY(db::api(db::insert_token(c, bob_id, options(Role::Write))));
      int64_t carol_id = TROV_TRY(db::create_user(c, "carol", false));
      carol = TROV_TRY(db::api(db::insert_full_token(c, carol_id, "carol's")));
      // Disabled after the token was issued. The token row itself is left alone, so a refusal of
      // carol's token comes from the state of the account.
      TROV_TRY(db::api(c.execute("UPDATE users SET disabled = 1 WHERE id = ?1", {carol_id})));

      // Inserted by plain SQL rather than through create_user(), which is what leaves dora without
      // an avatar row.
      int64_t dora_id = TROV_TRY(db::api(sql::query_row(
          c, "INSERT INTO users (name, is_admin, created_at) VALUES ('dora', 0, ?1) RETURNING id",
          {format_now_rfc3339()}, sql::decode_i64)));
      // Two uploads with a recorded size of 150 make the 300 bytes. The stored data is only 3
      // bytes each, so a sum over its length would give 6 instead.
      for (const char* hash : {"aa", "bb"}) {
        TROV_TRY(db::api(c.execute(
            "INSERT INTO images (hash, content_type, width, height, size, data, user_id, created_at) "
            "VALUES (?1, 'image/png', 1, 1, 150, ?2, ?3, ?4)",
            {std::string(hash), Bytes{1, 2, 3}, dora_id, format_now_rfc3339()})));
        TROV_TRY(db::api(c.execute("INSERT INTO image_uploads (user_id, hash, size, created_at) VALUES (?1, ?2, 150, ?3)",
                                   {dora_id, std::string(hash), format_now_rfc3339()})));
      }
      // Installed last and tied to the name gus, so the tokens seeded above and those of other
      // users go in as usual.
      return refuse_tokens_of(c, "gus");
    });
    // Do not start the server on a half-seeded database.
    if (HasFatalFailure()) return;
    start_server();
  }

  // The common base for limited tokens: no project and no expiry are set here, and callers add
  // what they need.
  static db::TokenOptions options(Role scope) {
    db::TokenOptions o;
    o.label = "tests";
    o.scope = scope;
    return o;
  }

  // A trigger that fails the insert of any token of the user of this name,
  // so that a user creation can be made to fail after the user row is
  // written.
  db::ApiResult<void> refuse_tokens_of(sql::Conn& c, const std::string& name) {
    // SQLite can test the user name by a subquery in the trigger's WHEN clause. PostgreSQL allows
    // no subquery there, so its variant tests inside a function. The name is formatted into the
    // SQL text of both, so it must not contain a quote.
    if (GetParam() == Backend::Sqlite)
      return db::api(c.execute_batch(fmt::format(
          "CREATE TRIGGER refuse_token BEFORE INSERT ON tokens "
          "WHEN (SELECT name FROM users WHERE id = NEW.user_id) = '{}' "
          "BEGIN SELECT RAISE(ABORT, 'token refused by the test'); END;",
          name)));
    // RETURN NEW matters: a BEFORE row trigger that returns null silently drops the insert, which
    // would lose the tokens of all other users too.
    return db::api(c.execute_batch(fmt::format(
        "CREATE FUNCTION refuse_token() RETURNS trigger AS $body$ BEGIN "
        "IF (SELECT name FROM users WHERE id = NEW.user_id) = '{}' THEN "
        "RAISE EXCEPTION 'token refused by the test'; END IF; RETURN NEW; END "
        "$body$ LANGUAGE plpgsql; "
        "CREATE TRIGGER refuse_token BEFORE INSERT ON tokens FOR EACH ROW EXECUTE FUNCTION refuse_token();",
        name)));
  }

  // Uses EXPECT throughout, so one wrong answer does not hide the rows after it; the trace names
  // the row that failed.
  void expect_refusals(std::span<const Refusal> refusals) {
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.name);
      Answer a = call(r.method, r.path, r.token, r.body);
      EXPECT_EQ(a.status, r.status) << a.body;
      if (!r.answer.empty()) {
        EXPECT_EQ(a.body, r.answer);
      }
    }
  }

  Answer post(const std::string& path, const std::optional<std::string>& token,
              const std::optional<std::string>& body = {}) {
    return call("POST", path, token, body);
  }

  // Checks with EXPECT because ASSERT cannot be used in a function that returns a value. After a
  // failure the caller goes on with an empty token, so later failures in the same test may just
  // follow from this one.
  api::IssuedToken issued(const Answer& a) {
    EXPECT_EQ(a.status, 200) << a.body;
    auto t = json::from_str<api::IssuedToken>(a.body);
    EXPECT_TRUE(t) << a.body;
    return t ? *t : api::IssuedToken{};
  }

  // The listing entry of the token making the request.
  api::TokenInfo current(const std::string& token) {
    // The server marks the entry of the token that made the request, so a test can look up a
    // token's id, label and expiry from its secret alone.
    Answer a = call("GET", "/api/v1/tokens", token);
    EXPECT_EQ(a.status, 200) << a.body;
    auto list = json::from_str<std::vector<api::TokenInfo>>(a.body);
    if (list)
      for (auto& t : *list)
        if (t.current) return t;
    // Reached when the list does not parse as well as when no entry is marked; the caller then
    // gets a default entry.
    ADD_FAILURE() << "no current token in " << a.body;
    return {};
  }

  // The listing entry of a token that must be full (admin scope, no project,
  // no persona) and carry this label.
  api::TokenInfo full_token(const std::string& token, const std::string& label) {
    // Returns the entry so that the caller can check the expiry, which differs between full
    // tokens.
    api::TokenInfo t = current(token);
    EXPECT_EQ(t.label, label);
    EXPECT_EQ(t.scope, Role::Admin);
    EXPECT_EQ(t.project, std::nullopt);
    EXPECT_EQ(t.persona, std::nullopt);
    return t;
  }

  // "{acting user} {detail}" of each event of this kind on no project, in
  // order; read with the server stopped.
  std::vector<std::string> events_of(const std::string& kind) {
    // The inner join leaves out events whose user row does not exist. The detail is compared as
    // stored text, so the order of its keys is part of what callers check.
    std::vector<std::string> out;
    with_db([&](sql::Conn& c) -> db::ApiResult<void> {
      out = TROV_TRY(db::api(sql::query_all(
          c, "SELECT u.name || ' ' || e.detail FROM events e JOIN users u ON u.id = e.user_id "
             "WHERE e.kind = ?1 AND e.project_id IS NULL ORDER BY e.id",
          {kind}, sql::decode_text)));
      return {};
    });
    return out;
  }

  // Lists as the server admin; a failure yields an empty list besides the recorded error.
  std::vector<api::UserInfo> users() {
    Answer a = call("GET", "/api/v1/admin/users", admin);
    EXPECT_EQ(a.status, 200) << a.body;
    auto list = json::from_str<std::vector<api::UserInfo>>(a.body);
    EXPECT_TRUE(list) << a.body;
    return list ? *list : std::vector<api::UserInfo>{};
  }

  // Asks the server afresh on each call, so the result shows the state after the requests made
  // before it.
  std::optional<api::UserInfo> user(const std::string& name) {
    for (auto& u : users())
      if (u.name == name) return u;
    return std::nullopt;
  }

  // Seconds from now to an RFC 3339 expiry.
  static int64_t seconds_until(const std::optional<std::string>& at) {
    // -1 stands for no expiry and for one that does not parse. It lies far outside the 30 seconds
    // of tolerance around the shortest expected time, 3600, so the comparison fails.
    if (!at) return -1;
    auto t = parse_rfc3339(*at);
    if (!t) return -1;
    return t->time_since_epoch().count() - static_cast<int64_t>(std::time(nullptr));
  }

  // Token secrets by owner and kind, filled by SetUp(); short_expiry is the expiry of ann_short.
  std::string ann_write, ann_limited, ann_short, short_expiry, sam, bob, bob_write, carol;
};

TEST_P(UserAdmin, PersonasAreListedByNameAndMadeOnce) {
  // One request without a header uses "human".
  ASSERT_EQ(call("GET", "/api/v1/whoami", bob).status, 200);
  const std::string human = "human";
  Answer list = call("GET", "/api/v1/personas", bob);
  ASSERT_EQ(list.status, 200) << list.body;
  auto mine = json::from_str<std::vector<api::PersonaInfo>>(list.body);
  ASSERT_TRUE(mine && mine->size() == 1) << list.body;
  EXPECT_EQ((*mine)[0].name, human);
  // The whoami request above acted as "human", and that already counts as a use.
  EXPECT_TRUE((*mine)[0].last_used_at);

  // "human" again is the one there; a new one is unused until acted as.
  auto again = json::from_str<api::PersonaInfo>(post("/api/v1/personas", bob, R"({"name":"human"})").body);
  ASSERT_TRUE(again);
  // Compares the whole record, last use included: making a persona again must give back the
  // existing row as it was.
  EXPECT_EQ(*again, (*mine)[0]);
  Answer made = post("/api/v1/personas", bob, R"({"name":"zed"})");
  ASSERT_EQ(made.status, 200) << made.body;
  // Looks at the raw text, because parsing could not tell a null member from an absent one.
  EXPECT_TRUE(made.body.ends_with(R"("last_used_at":null})")) << made.body;
  // Acting as zed through the header marks it as used, which the listing further down checks.
  ASSERT_EQ(call("GET", "/api/v1/whoami", bob, {}, {"-H", "trov-persona: zed"}).status, 200);

  // 64 characters is the longest name allowed; the table also tries 65.
  const std::string long_name(64, 'q');
  struct Name {
    std::string name;
    bool accepted;
  };
  const Name names[] = {{long_name, true},   {"ci-bot.2", true}, {"b_a", true},        {long_name + "a", false},
                        {"", false},         {"-ci", false},     {"ci bot", false},    {"caf\u00e9", false},
                        {".ci", false}};
  for (const Name& n : names) {
    SCOPED_TRACE(n.name);
    // The name goes through the JSON writer so that any character in it stays valid in the body;
    // doubled braces are literal ones for fmt.
    Answer a = post("/api/v1/personas", bob, fmt::format(R"({{"name":{}}})", json::to_json(n.name)));
    if (n.accepted) {
      EXPECT_EQ(a.status, 200) << a.body;
    } else {
      // The refusal quotes the name in JSON form, so the expected text is built with the same
      // writer.
      EXPECT_EQ(a.body, error_json("bad_request", fmt::format("invalid persona name {}: {}", json::to_json(n.name),
                                                             kNoNameRule)));
    }
  }
  // Another user's persona of the same name is its own.
  ASSERT_EQ(post("/api/v1/personas", sam, R"({"name":"zed"})").status, 200);

  auto listed = json::from_str<std::vector<api::PersonaInfo>>(call("GET", "/api/v1/personas", bob).body);
  ASSERT_TRUE(listed);
  std::vector<std::string> order;
  for (auto& p : *listed) order.push_back(p.name);
  // Sorted by name, not by creation: human and zed were made first, and b_a last.
  EXPECT_EQ(order, (std::vector<std::string>{"b_a", "ci-bot.2", "human", long_name, "zed"}));
  // The last entry is zed, unused when it was made and used once through the header since.
  EXPECT_TRUE(listed->back().last_used_at);
  auto sams = json::from_str<std::vector<api::PersonaInfo>>(call("GET", "/api/v1/personas", sam).body);
  ASSERT_TRUE(sams);
  EXPECT_EQ(sams->size(), 2u);  // human (from the request above) and zed

  // A missing name is a 422 from reading the body, unlike the 400 that a name breaking the rule
  // gets.
  const Refusal refusals[] = {
      {"anonymous listing", "GET", "/api/v1/personas", {}, {}, 401, kSignedIn},
      {"anonymous creation", "POST", "/api/v1/personas", {}, R"({"name":"x"})", 401, kSignedIn},
      {"no name", "POST", "/api/v1/personas", bob, "{}", 422, ""},
      {"a disabled user's token", "GET", "/api/v1/personas", carol, {}, 401, kInvalid},
  };
  expect_refusals(refusals);
}

TEST_P(UserAdmin, OnlyAdminsWithFullTokensManageUsers) {
  // Aimed at bob, an ordinary user, so the refusals depend on who is asking and not on the target.
  const std::string disable = "/api/v1/admin/users/bob/disable";
  const Refusal refusals[] = {
      {"anonymous list", "GET", "/api/v1/admin/users", {}, {}, 403, kNeedsAdmin},
      {"anonymous create", "POST", "/api/v1/admin/users", {}, R"({"name":"x"})", 403, kNeedsAdmin},
      {"anonymous disable", "POST", disable, {}, R"({"disabled":true})", 403, kNeedsAdmin},
      {"ordinary user lists", "GET", "/api/v1/admin/users", bob, {}, 403, kNeedsAdmin},
      {"ordinary user creates", "POST", "/api/v1/admin/users", bob, R"({"name":"x"})", 403, kNeedsAdmin},
      {"admin's write token lists", "GET", "/api/v1/admin/users", ann_write, {}, 403, kNeedsAdmin},
      {"admin's write token creates", "POST", "/api/v1/admin/users", ann_write, R"({"name":"x"})", 403, kNeedsAdmin},
      {"admin's write token disables", "POST", disable, ann_write, R"({"disabled":true})", 403, kNeedsAdmin},
      {"admin's limited token lists", "GET", "/api/v1/admin/users", ann_limited, {}, 403, kNeedsAdmin},
      {"admin's limited token creates", "POST", "/api/v1/admin/users", ann_limited, R"({"name":"x"})", 403,
       kNeedsAdmin},
      {"admin's limited token disables", "POST", disable, ann_limited, R"({"disabled":true})", 403, kNeedsAdmin},
      {"site admin disables", "POST", disable, sam, R"({"disabled":true})", 403, kNeedsAdmin},
      {"site admin makes an admin", "POST", "/api/v1/admin/users", sam, R"({"name":"x","admin":true})", 403,
       error_json("forbidden", "only server admins can make server admins")},
      {"the body is read first", "POST", "/api/v1/admin/users", {}, "[", 400, ""},
      {"a body without disabled", "POST", disable, admin, "{}", 422, ""},
  };
  expect_refusals(refusals);
  // All the refused creations above used the name x, so this one look shows that none of them
  // wrote a user before refusing.
  EXPECT_FALSE(user("x"));

  // A site admin lists users and makes ordinary ones.
  EXPECT_EQ(call("GET", "/api/v1/admin/users", sam).status, 200);
  api::IssuedToken made = issued(post("/api/v1/admin/users", sam, R"({"name":"sid"})"));
  EXPECT_FALSE(made.user.admin);
}

TEST_P(UserAdmin, CreatedUsersComeWithAFirstToken) {
  api::IssuedToken plain = issued(post("/api/v1/admin/users", admin, R"({"name":"erin"})"));
  EXPECT_EQ(plain.user.name, "erin");
  EXPECT_FALSE(plain.user.admin);
  // An e-mail that was not given is absent, and so is the upload total, which the answer to a
  // creation leaves out.
  EXPECT_FALSE(plain.user.email);
  EXPECT_FALSE(plain.user.uploaded_bytes);
  ASSERT_TRUE(plain.user.avatar_url);
  EXPECT_TRUE(plain.user.avatar_url->starts_with("/-/avatar/erin?v=p-")) << *plain.user.avatar_url;
  EXPECT_EQ(full_token(plain.token, "created by admin").expires_at, std::nullopt);
  auto who = json::from_str<api::WhoAmI>(call("GET", "/api/v1/whoami", plain.token).body);
  ASSERT_TRUE(who);
  // whoami must describe the user exactly as the creation did, avatar address included.
  EXPECT_EQ(who->user, plain.user);

  // An admin flag and an e-mail trimmed of blanks; the first token expires
  // with the creator's.
  api::IssuedToken boss =
      issued(post("/api/v1/admin/users", ann_short, R"({"name":"fay","admin":true,"email":"  fay@example.org \n"})"));
  EXPECT_TRUE(boss.user.admin);
  // Blanks go from both ends: two spaces in front, a space and a newline behind.
  EXPECT_EQ(boss.user.email, "fay@example.org");
  // The creator's token has two hours left, and the new user's first token gets the identical
  // expiry, not a fresh one.
  EXPECT_EQ(current(boss.token).expires_at, short_expiry);

  // The taken name is sent with the admin flag set, so that the check after the table can show
  // that a refused creation does not promote the existing user.
  const Refusal refusals[] = {
      {"a name taken", "POST", "/api/v1/admin/users", admin, R"({"name":"bob","admin":true})", 409,
       error_json("exists", R"(user "bob" already exists)", "issue a new token with `trov admin user token bob`")},
      {"a refused name", "POST", "/api/v1/admin/users", admin, R"({"name":"-x"})", 400,
       error_json("bad_request", fmt::format(R"(invalid user name "-x": {})", kNoNameRule))},
  };
  expect_refusals(refusals);
  auto bob_now = user("bob");
  ASSERT_TRUE(bob_now);
  EXPECT_FALSE(bob_now->admin);

  // A failure after the user row is written leaves no user, avatar or
  // event behind.
  Answer failed = post("/api/v1/admin/users", admin, R"({"name":"gus"})");
  // The trigger from SetUp() refuses gus's first token, which makes the creation fail after its
  // first write.
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_FALSE(user("gus"));
  // The database is read directly from here on, so the server has to be stopped first.
  server().stop(SIGTERM);
  with_db([&](sql::Conn& c) -> db::ApiResult<void> {
    auto count = [&](const char* sql) { return db::api(sql::query_row(c, sql, {}, sql::decode_i64)); };
    // Counts avatars without a user, which is what a partly undone creation would leave. dora, a
    // user without an avatar, does not count.
    EXPECT_EQ(TROV_TRY(count("SELECT COUNT(*) FROM avatars a WHERE NOT EXISTS "
                             "(SELECT 1 FROM users u WHERE u.id = a.user_id)")),
              0);
    return {};
  });
  // Only the two creations that succeeded are recorded; the taken name, the refused name and gus
  // leave nothing.
  EXPECT_EQ(events_of("user.create"), (std::vector<std::string>{R"(ann {"admin":false,"name":"erin"})",
                                                                R"(ann {"admin":true,"name":"fay"})"}));
}

TEST_P(UserAdmin, ListingShowsEveryUserWithAvatarAndUploads) {
  std::vector<api::UserInfo> list = users();
  std::vector<std::string> names;
  for (auto& u : list) names.push_back(u.name);
  // Sorted by name: sam was created before bob, and dora after everyone else. Disabled users are
  // listed too.
  EXPECT_EQ(names, (std::vector<std::string>{"ann", "bob", "carol", "dora", "sam"}));
  for (auto& u : list) {
    SCOPED_TRACE(u.name);
    EXPECT_EQ(u.uploaded_bytes, u.name == "dora" ? 300u : 0u);
    EXPECT_EQ(u.disabled, u.name == "carol");
    EXPECT_EQ(u.admin, u.name == "ann");  // the site-admin mark is not shown
  }
  // dora has no avatar row: the placeholder her name picks.
  auto dora = user("dora");
  ASSERT_TRUE(dora);
  // An absent etag stands for the missing avatar row, so the listing must still give an address
  // instead of none.
  EXPECT_EQ(dora->avatar_url, db::avatar_url_from_etag("dora", std::nullopt));
  auto bob_info = user("bob");
  ASSERT_TRUE(bob_info && bob_info->avatar_url);
  EXPECT_TRUE(bob_info->avatar_url->starts_with("/-/avatar/bob?v=p-"));
}

TEST_P(UserAdmin, DisablingStopsTokensUntilEnabledAgain) {
  // fmt writes a bool as true or false, which is also its JSON form.
  auto disable = [&](const std::string& name, bool on) {
    return post("/api/v1/admin/users/" + name + "/disable", admin, fmt::format(R"({{"disabled":{}}})", on));
  };
  const std::string self = error_json("bad_request", "you cannot disable yourself");
  // Both directions are refused for oneself, even enabling, which would change nothing.
  EXPECT_EQ(disable("ann", true).body, self);
  EXPECT_EQ(disable("ann", false).body, self);
  Answer unknown = disable("nobody", true);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, error_json("not_found", R"(no user named "nobody")", "list users with `trov admin user list`"));

  Answer off = disable("bob", true);
  ASSERT_EQ(off.status, 200) << off.body;
  auto info = json::from_str<api::UserInfo>(off.body);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->disabled);
  // As with a creation, the upload total is left out of this answer; the listing has it.
  EXPECT_FALSE(info->uploaded_bytes);
  // The refusal comes from the token check, so it has to be the same on every path tried here.
  for (const char* path : {"/api/v1/whoami", "/api/v1/tokens", "/api/v1/personas"}) {
    SCOPED_TRACE(path);
    Answer a = call("GET", path, bob);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, kInvalid);
  }
  Answer on = disable("bob", false);
  ASSERT_EQ(on.status, 200) << on.body;
  // The old token works again without a new sign-in: disabling blocks tokens but does not revoke
  // them.
  EXPECT_EQ(call("GET", "/api/v1/whoami", bob).status, 200);
  EXPECT_EQ(disable("bob", false).status, 200);  // the same value again

  server().stop(SIGTERM);
  // Setting the value it already has is recorded as well, hence two enabling events in a row.
  EXPECT_EQ(events_of("user.disable"),
            (std::vector<std::string>{R"(ann {"disabled":true,"user":"bob"})", R"(ann {"disabled":false,"user":"bob"})",
                                      R"(ann {"disabled":false,"user":"bob"})"}));
}

TEST_P(UserAdmin, FullTokensForOneselfOrByAServerAdmin) {
  // Two separate rules with their own answers: who may issue for another user, and which tokens
  // may issue a full one. An admin's write token gets the first for bob and the second for ann
  // herself.
  const std::string others = error_json("forbidden", "only admins can issue tokens for other users");
  const std::string narrow = error_json("forbidden", "a read-only or project-limited token cannot issue a full token",
                                        "make a limited one with `trov token create`");
  const Refusal refusals[] = {
      {"anonymous", "POST", "/api/v1/admin/users/bob/tokens", {}, {}, 401, kSignedIn},
      {"a user for another", "POST", "/api/v1/admin/users/ann/tokens", bob, {}, 403, others},
      {"a user's write token for itself", "POST", "/api/v1/admin/users/bob/tokens", bob_write, {}, 403, narrow},
      {"an admin's write token for another", "POST", "/api/v1/admin/users/bob/tokens", ann_write, {}, 403, others},
      {"an admin's limited token for another", "POST", "/api/v1/admin/users/bob/tokens", ann_limited, {}, 403, others},
      {"an admin's write token for itself", "POST", "/api/v1/admin/users/ann/tokens", ann_write, {}, 403, narrow},
      {"an admin's limited token for itself", "POST", "/api/v1/admin/users/ann/tokens", ann_limited, {}, 403, narrow},
      {"a site admin for another", "POST", "/api/v1/admin/users/bob/tokens", sam, {}, 403, others},
      {"an unknown user", "POST", "/api/v1/admin/users/nobody/tokens", admin, {}, 404,
       error_json("not_found", R"(no user named "nobody")", "list users with `trov admin user list`")},
  };
  expect_refusals(refusals);

  // An ordinary user may issue a full token for himself, provided the token he asks with is full.
  api::IssuedToken own = issued(post("/api/v1/admin/users/bob/tokens", bob));
  EXPECT_EQ(own.user.name, "bob");
  EXPECT_EQ(full_token(own.token, "issued by bob").expires_at, std::nullopt);

  // A server admin's token for someone else never outlives the admin's.
  api::IssuedToken for_bob = issued(post("/api/v1/admin/users/bob/tokens", ann_short));
  EXPECT_EQ(current(for_bob.token).label, "issued by ann");
  EXPECT_EQ(current(for_bob.token).expires_at, short_expiry);

  // A disabled user's token is made, and works once the user is enabled.
  api::IssuedToken for_carol = issued(post("/api/v1/admin/users/carol/tokens", admin));
  EXPECT_TRUE(for_carol.user.disabled);
  // Issuing for a disabled account succeeds, but the token is refused until the account is
  // enabled.
  EXPECT_EQ(call("GET", "/api/v1/whoami", for_carol.token).body, kInvalid);
  ASSERT_EQ(post("/api/v1/admin/users/carol/disable", admin, R"({"disabled":false})").status, 200);
  EXPECT_EQ(call("GET", "/api/v1/whoami", for_carol.token).status, 200);

  server().stop(SIGTERM);
  // Three successes, three events; the refused requests above leave none.
  EXPECT_EQ(events_of("token.issue"),
            (std::vector<std::string>{R"(bob {"user":"bob"})", R"(ann {"user":"bob"})", R"(ann {"user":"carol"})"}));
}

TEST_P(UserAdmin, AdminsActAsOrdinaryUsersForLimitedHours) {
  const std::string path = "/api/v1/admin/users/bob/impersonate";
  const std::string only = error_json("forbidden", "only server admins can act as someone else");
  // One answer covers oneself, a server admin, a site admin and a disabled account, so it does not
  // say which of them applied.
  auto cannot = [](const char* name) {
    return error_json("forbidden",
                      fmt::format("you can't act as {}: not yourself, a server admin or a disabled account", name));
  };
  const Refusal refusals[] = {
      {"anonymous", "POST", path, {}, {}, 401, kSignedIn},
      {"an ordinary user", "POST", path, bob, {}, 403, only},
      {"an admin's write token", "POST", path, ann_write, {}, 403, only},
      {"an admin's limited token", "POST", path, ann_limited, {}, 403, only},
      {"oneself", "POST", "/api/v1/admin/users/ann/impersonate", admin, {}, 403, cannot("ann")},
      {"a site admin", "POST", "/api/v1/admin/users/sam/impersonate", admin, {}, 403, cannot("sam")},
      {"a server admin", "POST", "/api/v1/admin/users/ann/impersonate", sam, {}, 403, cannot("ann")},
      {"a disabled user", "POST", "/api/v1/admin/users/carol/impersonate", admin, {}, 403, cannot("carol")},
      {"an unknown user", "POST", "/api/v1/admin/users/nobody/impersonate", admin, {}, 404,
       error_json("not_found", R"(no user named "nobody")", "list users with `trov admin user list`")},
      {"a persona binding no request could use", "POST", path, admin, R"({"persona":"-ci"})", 400,
       error_json("bad_request", fmt::format(R"(invalid persona name "-ci": {})", kNoNameRule))},
      {"hours of the wrong type", "POST", path, admin, R"({"hours":"8"})", 422, ""},
  };
  expect_refusals(refusals);
  // Without a Content-Type the body is not read at all; a non-JSON one is
  // refused by the framework.
  Answer plain = call_with({"-X", "POST", "-H", "Authorization: Bearer " + admin, "-H", "Content-Type: text/plain",
                            "--data-binary", "{}"},
                           path);
  EXPECT_EQ(plain.status, 415);
  // To curl, a header with a colon and no value means leaving that header out, so the request goes
  // without a Content-Type. The body is not JSON, and success shows that it was not parsed.
  Answer bare = call_with({"-X", "POST", "-H", "Authorization: Bearer " + admin, "-H", "Content-Type:",
                           "--data-binary", "not json"},
                          path);
  api::IssuedToken defaults = issued(bare);
  EXPECT_EQ(defaults.user.name, "bob");
  // With no hours given the token lasts 8 hours, 28800 seconds; the 30 seconds allow for the time
  // the requests take.
  EXPECT_NEAR(seconds_until(full_token(defaults.token, "acting as bob for ann").expires_at), 8 * 3600, 30);

  struct Hours {
    const char* body;
    const std::string* token;
    int64_t seconds;
  };
  // Hours are brought into the range 1 to 72: 0 becomes 1 and 500 becomes 72. The admin's own
  // expiry then applies on top, so 5 hours asked with ann_short end after 2.
  const Hours hours[] = {
      {R"({"hours":0})", &admin, 3600},
      {R"({"hours":500})", &admin, 72 * 3600},
      {R"({"hours":5})", &sam, 5 * 3600},       // a site admin may act as an ordinary user
      {R"({"hours":5})", &ann_short, 2 * 3600},  // capped by the admin's own token
  };
  for (const Hours& h : hours) {
    SCOPED_TRACE(h.body);
    api::IssuedToken t = issued(post(path, *h.token, std::string(h.body)));
    EXPECT_NEAR(seconds_until(current(t.token).expires_at), h.seconds, 30);
  }
  // The default of 8 hours is also cut to the admin's own expiry, and to the identical string, not
  // merely a time close to it.
  EXPECT_EQ(current(issued(post(path, ann_short, std::string("{}"))).token).expires_at, short_expiry);

  // A persona binding acts as that persona, made on first use.
  api::IssuedToken ci = issued(post(path, admin, std::string(R"({"persona":"ci","hours":1})")));
  auto who = json::from_str<api::WhoAmI>(call("GET", "/api/v1/whoami", ci.token).body);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->user.name, "bob");
  EXPECT_EQ(who->persona, "ci");

  // The tokens are bob's own: listed and revocable by him.
  Answer list = call("GET", "/api/v1/tokens", bob);
  auto tokens = json::from_str<std::vector<api::TokenInfo>>(list.body);
  ASSERT_TRUE(tokens) << list.body;
  int acting = 0;
  for (auto& t : *tokens) acting += t.label.starts_with("acting as bob for ");
  // One from the request without a Content-Type, four from the table, one with the empty object
  // and one for ci make 7. The prefix stops before the admin's name, so the one made by sam counts
  // too.
  EXPECT_EQ(acting, 7);
  // Looked up while the token still works, since its id is needed to revoke it.
  api::TokenInfo ci_info = current(ci.token);
  EXPECT_EQ(call("DELETE", fmt::format("/api/v1/tokens/{}", ci_info.id), bob).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/whoami", ci.token).body, kInvalid);

  // Each use is recorded under the administrator, naming whom it acted as.
  server().stop(SIGTERM);
  // The hours recorded are those after the limits of 1 and 72 but before the cut to the admin's
  // own expiry: the fifth entry says 5 although that token lasts 2.
  EXPECT_EQ(events_of("user.impersonate"),
            (std::vector<std::string>{
                R"(ann {"cli":true,"hours":8,"user":"bob"})", R"(ann {"cli":true,"hours":1,"user":"bob"})",
                R"(ann {"cli":true,"hours":72,"user":"bob"})", R"(sam {"cli":true,"hours":5,"user":"bob"})",
                R"(ann {"cli":true,"hours":5,"user":"bob"})", R"(ann {"cli":true,"hours":8,"user":"bob"})",
                R"(ann {"cli":true,"hours":1,"user":"bob"})"}));
}

// Runs each test once per back end, with the name of the back end in the test's name.
INSTANTIATE_TEST_SUITE_P(Both, UserAdmin, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         sql::testing::backend_name);

}  // namespace
}  // namespace trov::test
