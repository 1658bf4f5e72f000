// Who-am-I, the sign-in settings and the token routes, through the real
// `trov serve` on loopback, on both back ends.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "api/identity.h"
#include "core/json_record.h"
#include "server/db/projects.h"
#include "server/db/tokens.h"
#include "server/db/users.h"
#include "tests/db/db_fixture.h"
#include "tests/http/served_db.h"

namespace trov::test {
namespace {

using db::testing::must;
using db::testing::must_db;
using sql::testing::Backend;
using sql::testing::PgDatabase;

// Both ends are anchored and the tests use regex_match, so a longer text or a stray newline fails
// too.
const std::regex kTokenText("^trov_[A-Za-z0-9_-]{43}$");

// `trov serve init` (admin ann), then bob (no admin) with a full token, carol
// with a token and disabled, and the projects demo and other of ann; then the
// server on that database.
class IdentityRoutes : public ServedDbTest {
 protected:
  // Fills the database directly and starts the server last, so it opens a database that already
  // holds every row the tests count on.
  void SetUp() override {
    init_db();
    // A skip or a fatal failure inside init_db only returns from init_db, so it has to be asked
    // for here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;

    // TROV_TRY leaves the lambda at the first error, so a step that fails keeps the later ones
    // from running on missing ids.
    with_db([&](sql::Conn& c) -> db::ApiResult<void> {
      int64_t ann = TROV_TRY(db::user_id_by_name(c, "ann"));
      db::Caller owner = db::testing::person(ann, "ann", Role::Admin, true);
      TROV_TRY(db::create_project(c, owner, "demo", ""));
      TROV_TRY(db::create_project(c, owner, "other", ""));
      int64_t bob_id = TROV_TRY(db::create_user(c, "bob", false));
      // Written by the database function and not through the token route, which is why the event
      // counts in ListingAndRevocation leave out this token and carol's.
      bob = TROV_TRY(db::api(db::insert_full_token(c, bob_id, "bob's")));
      int64_t carol_id = TROV_TRY(db::create_user(c, "carol", false));
      carol = TROV_TRY(db::api(db::insert_full_token(c, carol_id, "carol's")));
      // Disabled only after the token is in place, so carol holds a token that is refused for its
      // user's state and not for its own.
      TROV_TRY(db::api(c.execute("UPDATE users SET disabled = 1 WHERE id = ?1", {carol_id})));
      return {};
    });
    // Without this the server would start on a half-filled database and the tests would fail for
    // reasons far from the cause.
    if (HasFatalFailure()) return;
    start_server();
  }

  // A new token made with `token` from a CreateToken body.
  std::string make_token(const std::string& token, const std::string& body) {
    // The checks are EXPECT because ASSERT needs a function that returns void. A refusal therefore
    // gives back an empty string, and the calls made with it fail in turn.
    Answer a = call("POST", "/api/v1/tokens", token, body);
    EXPECT_EQ(a.status, 200) << body << " -> " << a.body;
    auto issued = json::from_str<api::IssuedToken>(a.body);
    EXPECT_TRUE(issued) << a.body;
    return issued ? issued->token : std::string();
  }

  // The answer holds the tokens of the user behind `token`, revoked ones included, whichever of
  // that user's tokens asks.
  std::vector<api::TokenInfo> tokens_of(const std::string& token) {
    Answer a = call("GET", "/api/v1/tokens", token);
    EXPECT_EQ(a.status, 200) << a.body;
    auto list = json::from_str<std::vector<api::TokenInfo>>(a.body);
    EXPECT_TRUE(list) << a.body;
    return list ? std::move(*list) : std::vector<api::TokenInfo>();
  }

  // The listing entry of the token that makes the request.
  api::TokenInfo current(const std::string& token) {
    // The token lists its own user's tokens and picks the entry marked as current, so this works
    // only while the server still accepts the token. Ids needed after a revocation must be fetched
    // before it.
    for (auto& t : tokens_of(token))
      if (t.current) return t;
    ADD_FAILURE() << "no current token";
    return {};
  }

  // The texts of their tokens, not the user names. They are set in SetUp and passed as the token
  // argument of call().
  std::string bob, carol;
};

// Runs the refusals and the public settings from a table first, then looks closely at two good
// answers: ann's byte for byte, and bob's decoded.
TEST_P(IdentityRoutes, WhoAmIAndTheSignInSettings) {
  // The expected bodies are compared as whole strings, so a change to the wording, the hint or the
  // member order of an answer shows up here.
  const std::string signed_in_needed =
      error_json("unauthorized", "this needs a signed-in user", "run `trov login <url>`");
  const std::string invalid =
      error_json("unauthorized", "invalid or revoked token", "sign in again with `trov login <url>`");
  const std::string settings = R"({"oidc":null,"web_login":true})";
  struct Case {
    const char* name;
    std::string method, path;
    // Unset sends the request as an anonymous one, which gets a different message from a token
    // that is present but bad.
    std::optional<std::string> token;
    std::vector<std::string> extra;
    int status;
    std::string body;  // the whole answer, or empty to check only the status
  };
  // The unknown token has the right prefix and length, so its form alone does not explain the
  // refusal. A disabled user's token gets the very same answer as an unknown one, so the caller
  // cannot tell the two apart. The settings route answers 200 whatever the token, since a client
  // needs it before it can sign in.
  const Case cases[] = {
      {"no token", "GET", "/api/v1/whoami", {}, {}, 401, signed_in_needed},
      {"unknown token", "GET", "/api/v1/whoami", "trov_" + std::string(43, 'x'), {}, 401, invalid},
      {"disabled user", "GET", "/api/v1/whoami", carol, {}, 401, invalid},
      {"token of a disabled user on the token routes", "GET", "/api/v1/tokens", carol, {}, 401, invalid},
      {"tokens without a token", "GET", "/api/v1/tokens", {}, {}, 401, signed_in_needed},
      {"revoking without a token", "DELETE", "/api/v1/tokens/1", {}, {}, 401, signed_in_needed},
      {"settings without a token", "GET", "/api/v1/auth/config", {}, {}, 200, settings},
      {"settings ignore a bad token", "GET", "/api/v1/auth/config", "nonsense", {}, 200, settings},
      {"settings ignore a disabled user's token", "GET", "/api/v1/auth/config", carol, {}, 200, settings},
      {"a refused persona name in the header", "GET", "/api/v1/whoami", admin, {"-H", "trov-persona: -x"}, 400, ""},
      {"no other method", "POST", "/api/v1/whoami", admin, {}, 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call(c.method, c.path, c.token, {}, c.extra);
    EXPECT_EQ(a.status, c.status) << a.body;
    // The two rows without a body check the status alone, and their content type is left open.
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(a.content_type, "application/json");
    }
  }

  // The serve-init token names the admin, as "human", with this server.
  Answer me = call("GET", "/api/v1/whoami", admin);
  // Stops the test on a refusal, as the pattern below would only report a confusing mismatch.
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.content_type, "application/json");
  // Only the creation time and the letters after `p-` in the avatar address may vary. The whole
  // body has to match, so a new member in the answer, or a new server version, needs a change
  // here.
  std::regex whole(
      R"(\{"user":\{"name":"ann","admin":true,"created_at":"[0-9T:-]+Z","disabled":false,)"
      R"("avatar_url":"/-/avatar/ann\?v=p-[a-z]+"\},"persona":"human",)"
      R"("server":\{"name":"trov serve","version":"0\.2\.8","api":"v1","encoding":2\}\})");
  EXPECT_TRUE(std::regex_match(me.body, whole)) << me.body;

  // A persona the user lacks is taken on and kept.
  Answer bot = call("GET", "/api/v1/whoami", bob, {}, {"-H", "trov-persona: bot"});
  // The persona comes from the request header alone: bob's token was made without one, and nothing
  // registered "bot" beforehand.
  ASSERT_EQ(bot.status, 200) << bot.body;
  auto who = json::from_str<api::WhoAmI>(bot.body);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->user.name, "bob");
  EXPECT_FALSE(who->user.admin);
  EXPECT_EQ(who->persona, "bot");
  EXPECT_FALSE(who->user.uploaded_bytes);
}

// Starts from four tokens of the admin, narrowed by scope, by project or by persona, and uses each
// to ask for more than it has. A wider scope, another project or another persona is refused, while
// a longer expiry is cut down without an error.
TEST_P(IdentityRoutes, NewTokensAreNeverWiderThanTheirMaker) {
  std::string read = make_token(admin, R"({"scope":"read","label":"for ci"})");
  std::string write = make_token(admin, R"({"scope":"write"})");
  std::string limited = make_token(admin, R"({"project":"demo"})");
  std::string bound = make_token(admin, R"({"persona":"ci"})");
  for (const std::string* t : {&read, &write, &limited, &bound})
    EXPECT_TRUE(std::regex_match(*t, kTokenText)) << *t;

  const std::string empty;
  struct Case {
    const char* name;
    // A reference to a string of the test or the fixture, which outlives the table.
    const std::string& token;
    std::string body;
    int status;
    std::string message;  // the refusal's message; empty when made
  };
  // A limited token that names another project gets the 404 of a project that does not exist, so
  // it learns nothing about the others. 4294967295 is the largest unsigned 32-bit number: it still
  // reads as a count of days, but comes to about 11.8 million years, so the refusal comes from the
  // date and not from the parsing. The last three rows show that asking for exactly what the maker
  // has is allowed.
  const Case cases[] = {
      {"read asks write", read, R"({"scope":"write"})", 403, "this token can only create tokens up to read scope"},
      {"read asks admin", read, R"({"scope":"admin"})", 403, "this token can only create tokens up to read scope"},
      {"write asks admin", write, R"({"scope":"admin"})", 403, "this token can only create tokens up to write scope"},
      {"limited names another project", limited, R"({"project":"other"})", 404, R"(no project named "other")"},
      {"a project that does not exist", admin, R"({"project":"nowhere"})", 404, R"(no project named "nowhere")"},
      {"bound names another persona", bound, R"({"persona":"bot"})", 403,
       R"(this token is bound to persona "ci"; it cannot act as "bot")"},
      {"a refused persona name", admin, R"({"persona":"-bad"})", 400,
       R"(invalid persona name "-bad": use 1-64 letters, digits, '-', '_' or '.', starting with a letter or digit)"},
      {"an expiry past any date", admin, R"({"expires_in_days":4294967295})", 400,
       "expires_in_days 4294967295 reaches past the year 9999"},
      {"limited names its own project", limited, R"({"project":"demo"})", 200, ""},
      {"bound names its persona", bound, R"({"persona":"ci"})", 200, ""},
      {"admin makes any scope", admin, R"({"scope":"admin"})", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call("POST", "/api/v1/tokens", c.token, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // Only the message is compared, so the error word and the hint are not pinned by these rows.
    if (c.status != 200) {
      auto e = json::parse(a.body);
      ASSERT_TRUE(e) << a.body;
      const json::Value* m = e->find("message");
      ASSERT_TRUE(m && m->as_string()) << a.body;
      EXPECT_EQ(*m->as_string(), c.message);
    }
  }
  // Framework refusals come before the caller check, then the caller check.
  struct Raw {
    const char* name;
    std::optional<std::string> token;
    std::vector<std::string> extra;
    int status;
  };
  // The body travels in `extra`, so each row sets its own content type. An anonymous caller gets
  // 415 or 400 for a bad body and 401 only once the body is good. The unknown scope is sent with
  // the admin token, so the 422 is about the word alone.
  const Raw raws[] = {
      {"not JSON, anonymous", {}, {"-H", "Content-Type: text/plain", "--data-binary", "{}"}, 415},
      {"broken JSON, anonymous", {}, {"-H", "Content-Type: application/json", "--data-binary", "{"}, 400},
      {"unknown scope word", admin, {"-H", "Content-Type: application/json", "--data-binary", R"({"scope":"developer"})"}, 422},
      {"good body, anonymous", {}, {"-H", "Content-Type: application/json", "--data-binary", "{}"}, 401},
  };
  for (const Raw& r : raws) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(call("POST", "/api/v1/tokens", r.token, {}, r.extra).status, r.status);
  }

  // What each made token carries, seen in the maker's listing.
  struct Made {
    const char* name;
    const std::string& maker;
    std::string body;
    Role scope;
    // An unset project or persona means the new token must have none. An unset label means the
    // label is not checked.
    std::optional<std::string> project, persona, label;
  };
  // An empty body takes over the maker's limits: read stays read, and the project and persona are
  // passed on. Limiting by project or persona leaves the scope at admin. With no label sent, the
  // server writes one from the acting persona, "created by human".
  const Made made[] = {
      {"read keeps read", read, "{}", Role::Read, {}, {}, "created by human"},
      {"limited passes on its project", limited, "{}", Role::Admin, "demo", {}, {}},
      {"bound passes on its persona", bound, R"({"label":"x"})", Role::Admin, {}, "ci", "x"},
      {"a new persona binds", admin, R"({"persona":"bot","label":"b"})", Role::Admin, {}, "bot", "b"},
  };
  for (const Made& m : made) {
    SCOPED_TRACE(m.name);
    std::string t = make_token(m.maker, m.body);
    // The new token reads its own entry, which also shows that it works.
    api::TokenInfo info = current(t);
    EXPECT_EQ(info.scope, m.scope);
    EXPECT_EQ(info.project, m.project);
    EXPECT_EQ(info.persona, m.persona);
    // None of these makers expires, and no expiry was asked for.
    EXPECT_EQ(info.expires_at, std::nullopt);
    if (m.label) {
      EXPECT_EQ(info.label, *m.label);
    }
  }
  // The label given to the maker stays its own: the token made from it with an empty body got the
  // default one.
  EXPECT_EQ(current(read).label, "for ci");

  // An expiry of no days is over at once; a short-lived token passes on its
  // own expiry to what it makes.
  std::string gone = make_token(admin, R"({"expires_in_days":0})");
  // The message differs from that of an unknown or revoked token, so the user can see that the
  // token was once good.
  EXPECT_EQ(call("GET", "/api/v1/whoami", gone).body,
            error_json("unauthorized", "token expired", "sign in again with `trov login <url>`"));
  // The maker ends in 3 days and is asked for 30. The request succeeds, and the new token ends
  // when its maker does.
  std::string short_lived = make_token(admin, R"({"expires_in_days":3})");
  std::string longer = make_token(short_lived, R"({"expires_in_days":30})");
  std::string plain = make_token(short_lived, "{}");
  auto own = current(short_lived).expires_at;
  // Without this check three tokens with no expiry at all would compare equal and pass.
  ASSERT_TRUE(own);
  // Equal to the stored time and not just close to it, so the expiry is taken from the maker and
  // not counted again from now.
  EXPECT_EQ(current(longer).expires_at, own);
  EXPECT_EQ(current(plain).expires_at, own);
  // The expired token does not matter on this route, just like the bad tokens in the first test.
  EXPECT_EQ(call("GET", "/api/v1/auth/config", gone).status, 200);
  // The server still answers after the refused expiry.
  EXPECT_EQ(call("GET", "/api/v1/whoami", admin).status, 200);
}

// Makes three tokens beside the admin's own, revokes through the route in a fixed order, and at
// the end reads the event log straight from the database.
TEST_P(IdentityRoutes, ListingAndRevocation) {
  std::string read = make_token(admin, R"({"scope":"read"})");
  std::string limited = make_token(admin, R"({"project":"demo"})");
  std::string spare = make_token(admin, R"({"label":"spare"})");
  // All ids are fetched now, because a token cannot ask for its own entry once it is revoked.
  int64_t admin_id = current(admin).id, read_id = current(read).id, spare_id = current(spare).id;
  int64_t limited_id = current(limited).id, bob_id = current(bob).id;

  // Every token of the user, in id order, the caller's own marked.
  auto list = tokens_of(read);
  // The token from init and the three made above. Bob's and carol's belong to other users and stay
  // out.
  ASSERT_EQ(list.size(), 4u);
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].id, list[i].id);
  int marked = 0;
  // Each true adds 1, so the sum is the number of entries marked as the caller's.
  for (auto& t : list) marked += t.current;
  EXPECT_EQ(marked, 1);
  EXPECT_EQ(current(read).id, read_id);
  EXPECT_EQ(tokens_of(bob).size(), 1u);

  // The read token and the limited one fail for different reasons but share this one message.
  const std::string narrow = "revoking another token needs a token of write scope or more, not limited to one project";
  struct Case {
    const char* name;
    const std::string& token;
    // Kept as text so that a row can send something that is not a number.
    std::string id;
    int status;
    std::string body;
  };
  // The order of the rows matters. The read and limited tokens must try a sibling before they
  // revoke themselves, and bob must get his two 404 answers before the admin revokes his token. To
  // bob, a token of another user looks like one that does not exist, while the admin may revoke
  // it. The last row repeats the one before it and gets the same answer, so a client may safely
  // send a revocation twice.
  const Case cases[] = {
      {"a read token cannot revoke another", read, std::to_string(spare_id), 403,
       error_json("forbidden", narrow)},
      {"a limited token cannot revoke another", limited, std::to_string(spare_id), 403,
       error_json("forbidden", narrow)},
      {"someone else's token looks missing", bob, std::to_string(spare_id), 404,
       error_json("not_found", fmt::format("no token {}", spare_id))},
      {"a missing token", bob, "999999", 404, error_json("not_found", "no token 999999")},
      {"not a number", admin, "abc", 400, ""},
      {"a read token revokes itself", read, std::to_string(read_id), 200,
       fmt::format(R"({{"revoked":{}}})", read_id)},
      {"a limited token revokes itself", limited, std::to_string(limited_id), 200,
       fmt::format(R"({{"revoked":{}}})", limited_id)},
      {"an admin revokes another user's token", admin, std::to_string(bob_id), 200,
       fmt::format(R"({{"revoked":{}}})", bob_id)},
      {"a full token revokes a sibling", admin, std::to_string(spare_id), 200,
       fmt::format(R"({{"revoked":{}}})", spare_id)},
      {"again", admin, std::to_string(spare_id), 200, fmt::format(R"({{"revoked":{}}})", spare_id)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call("DELETE", "/api/v1/tokens/" + c.id, c.token);
    EXPECT_EQ(a.status, c.status) << a.body;
    // An empty body marks the id that is not a number. It is refused in plain text and not with a
    // JSON error.
    if (!c.body.empty()) EXPECT_EQ(a.body, c.body);
    else EXPECT_TRUE(a.content_type.starts_with("text/plain")) << a.content_type;
  }
  // Revoked tokens stop at once and stay listed.
  for (const std::string* t : {&read, &limited, &bob, &spare}) EXPECT_EQ(call("GET", "/api/v1/whoami", *t).status, 401);
  // The admin's token is the one left that can still ask.
  list = tokens_of(admin);
  ASSERT_EQ(list.size(), 4u);
  // Three of the four are revoked. Bob's is revoked too but belongs to his own list.
  for (auto& t : list) EXPECT_EQ(t.revoked, t.id != admin_id) << t.id;

  // Each creation and each revocation is one event, under the acting user.
  server().stop(SIGTERM);
  // The server is stopped first, so the events are counted when nothing can add to them.
  with_db([&](sql::Conn& c) -> db::ApiResult<void> {
    // Counts the events of one kind, leaving out those without a real user id.
    auto count = [&](const char* kind) {
      return sql::query_row(c, "SELECT COUNT(*) FROM events WHERE kind = ?1 AND user_id > 0", {kind},
                            sql::decode_i64);
    };
    int64_t created = TROV_TRY(db::api(count("token.create")));
    int64_t revoked = TROV_TRY(db::api(count("token.revoke")));
    // The read, limited and spare tokens. Those inserted directly by SetUp made no such event.
    EXPECT_EQ(created, 3);
    // One for each row of the table that answered 200. The spare token counts twice, so revoking
    // it again also wrote an event.
    EXPECT_EQ(revoked, 5);
    // The join drops events without a project, which leaves the creation of the token limited to
    // demo.
    std::string project = TROV_TRY(db::api(sql::query_row(
        c, "SELECT p.name FROM events e JOIN projects p ON p.id = e.project_id WHERE e.kind = 'token.create'", {},
        sql::decode_text)));
    EXPECT_EQ(project, "demo");
    return {};
  });
}

// Runs every test above once on each back end, with the back end in the test's name.
INSTANTIATE_TEST_SUITE_P(Both, IdentityRoutes, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         sql::testing::backend_name);

}  // namespace
}  // namespace trov::test
