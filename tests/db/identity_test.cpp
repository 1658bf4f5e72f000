// Tokens, users, personas and the first start, on both back ends.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "core/hash.h"
#include "server/db/tokens.h"
#include "server/db/users.h"
#include "tests/db/db_fixture.h"

namespace trov::db::testing {
namespace {

// Follows users and tokens from creation through authentication, listing and refusal, including
// the very first start of a server. SetUp inserts an admin, a disabled user and a project, and the
// tests refer to them by the ids 1, 2 and 1. Tokens made by issue are handed as text to auth,
// which returns the Caller or the refusal, while direct SQL puts rows into states such as revoked.
// FirstAdminTest has its own fixture without these rows, because create_first_admin refuses a
// database that already has users.
class IdentityTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function. Without this
    // check the exec below would use a null db_.
    if (IsSkipped() || HasFatalFailure()) return;
    // The order matters: in a fresh table ann gets id 1 and off gets id 2, and the tests use these
    // numbers directly.
    exec("INSERT INTO users (name, is_admin, created_at) VALUES ('ann', 1, 't'), ('off', 0, 't');"
         "UPDATE users SET disabled = 1 WHERE name = 'off';"
         "INSERT INTO projects (name, created_by, created_at) VALUES ('p', 1, 't');");
  }
  // Returns the token's text, which the caller must keep: the table holds only its digest.
  std::string issue(int64_t user, TokenOptions o) {
    return must_db(run([&](sql::Conn& c) { return insert_token(c, user, o); }));
  }
  // Hands back the result without unwrapping it, so that tests can look at refusals too. The
  // persona is the one the request asks to act as; leaving it out asks for none.
  ApiResult<Caller> auth(const std::string& token, std::optional<std::string> persona = {}) {
    return run([&](sql::Conn& c) { return authenticate_token(c, token, persona); });
  }
};

TEST(TokenText, HasThePrefixAndFortyThreeBase64urlCharacters) {
  for (int i = 0; i < 50; ++i) {
    std::string t = new_token_secret();
    // 5 characters of prefix plus 43, the length of 32 bytes in base64url without padding.
    ASSERT_EQ(t.size(), 48u);
    EXPECT_TRUE(t.starts_with("trov_"));
    // The search starts at offset 5, just after the prefix.
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 5),
              std::string::npos)
        << t;
  }
  // The digest is plain SHA-256 in lowercase hex; this is the standard's own test value for "abc".
  EXPECT_EQ(token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_P(IdentityTest, OnlyTheDigestOfATokenIsStored) {
  std::string t = issue(1, TokenOptions{.label = "ci"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM tokens WHERE token_hash = ?1", {token_hash(t)}), 1);
  // Looks for the plain text in the label as well as in the hash column.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tokens WHERE token_hash = ?1 OR label = ?1", {t}), 0);
}

TEST_P(IdentityTest, AuthenticationBuildsTheCaller) {
  std::string full = issue(1, TokenOptions{.label = "a"});
  Caller c = must(auth(full));
  EXPECT_EQ(c.user, "ann");
  // With no persona on the token and none requested, the caller acts as "human".
  EXPECT_EQ(c.persona, "human");
  EXPECT_TRUE(c.admin);
  EXPECT_EQ(c.scope, Role::Admin);
  EXPECT_GT(c.persona_id, 0);
  // The persona row was made on first use and is found again.
  EXPECT_EQ(must(auth(full)).persona_id, c.persona_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM personas WHERE user_id = 1 AND name = 'human'"), 1);

  std::string limited = issue(1, TokenOptions{.project_id = 1, .label = "l"});
  Caller l = must(auth(limited));
  // Ann is an admin, but a token limited to one project does not carry that over, even though its
  // scope stays Admin.
  EXPECT_FALSE(l.admin);
  EXPECT_EQ(l.project_limit, 1);
  EXPECT_EQ(l.scope, Role::Admin);

  std::string odd = issue(1, TokenOptions{.label = "o"});
  // Writes the scope directly, to get a value that the Role type cannot express.
  exec(fmt::format("UPDATE tokens SET scope = 'superuser' WHERE token_hash = '{}'", token_hash(odd)));
  Caller o = must(auth(odd));
  EXPECT_EQ(o.scope, Role::Read);
  // An unknown scope falls to Read, and the admin flag goes with it although the user is an admin:
  // the flag depends on the token's scope as well as on the user.
  EXPECT_FALSE(o.admin);
}

TEST_P(IdentityTest, RefusedTokensWriteNothing) {
  std::string now = format_now_rfc3339();
  // The expiry is the current second, so this also fixes the boundary: a token is already expired
  // at the very time it names.
  std::string expired = issue(1, TokenOptions{.label = "e", .expires_at = now});
  std::string revoked = issue(1, TokenOptions{.label = "r"});
  exec(fmt::format("UPDATE tokens SET revoked = 1 WHERE token_hash = '{}'", token_hash(revoked)));
  // The token itself is in order here; the refusal comes from its user, number 2, who is disabled.
  std::string disabled = issue(2, TokenOptions{.label = "d"});
  struct Case {
    std::string token;
    const char* message;
  } cases[] = {{expired, "token expired"},
               {revoked, "invalid or revoked token"},
               {disabled, "invalid or revoked token"},
               {"trov_never", "invalid or revoked token"}};
  for (const Case& c : cases) {
    auto r = auth(c.token);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().status, 401);
    // Revoked, disabled and unknown tokens share one message, so the answer does not tell them
    // apart. Only expiry is named.
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().hint, "sign in again with `trov login <url>`");
  }
  // None of the refusals above may leave a last use behind, so the column is still NULL in every
  // row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tokens WHERE last_used_at IS NOT NULL"), 0);
  // One second later than now is still valid.
  std::time_t later = std::time(nullptr) + 2;
  std::tm tm{};
  gmtime_r(&later, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // The expiry lies two seconds ahead, so the token is still valid if the clock moves on by one
  // second before the check.
  EXPECT_TRUE(auth(issue(1, TokenOptions{.label = "v", .expires_at = std::string(buf)})));
}

TEST_P(IdentityTest, BoundTokensActOnlyAsTheirPersona) {
  std::string ci = issue(1, TokenOptions{.label = "ci", .persona = "ci"});
  EXPECT_EQ(must(auth(ci)).persona, "ci");
  EXPECT_EQ(must(auth(ci, "ci")).persona, "ci");
  // Asking for "human", the default name, counts as asking for nothing in particular, so the bound
  // persona is used and not refused.
  EXPECT_EQ(must(auth(ci, "human")).persona, "ci");
  auto bob = auth(ci, "bob");
  ASSERT_FALSE(bob);
  EXPECT_EQ(bob.error().status, 403);
  EXPECT_EQ(bob.error().message, R"(this token is bound to persona "ci"; it cannot act as "bob")");
  std::string free = issue(1, TokenOptions{.label = "f"});
  // A token without a bound persona may take any valid name, and the persona need not exist
  // beforehand.
  EXPECT_EQ(must(auth(free, "bot")).persona, "bot");
  auto bad = auth(free, "-bad");
  ASSERT_FALSE(bad);
  // A malformed name is a bad request, 400, unlike the 403 for a valid name that the token may not
  // use.
  EXPECT_EQ(bad.error().status, 400);
}

TEST_P(IdentityTest, ListingShowsEveryTokenOldestFirst) {
  std::string a = issue(1, TokenOptions{.label = "a", .scope = Role::Read});
  std::string b = issue(1, TokenOptions{.project_id = 1, .label = "b", .persona = "ci", .scope = Role::Write});
  exec(fmt::format("UPDATE tokens SET revoked = 1 WHERE token_hash = '{}'", token_hash(a)));
  // Authenticating first serves two checks below: it gives the token id that marks the current
  // entry, and it sets last_used_at.
  Caller cb = must(auth(b));
  auto list = must_db(run([&](sql::Conn& c) { return list_tokens(c, 1, cb.token_id); }));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].label, "a");
  // Revoked tokens stay in the list with their flag set.
  EXPECT_TRUE(list[0].revoked);
  EXPECT_FALSE(list[0].current);
  EXPECT_EQ(list[0].scope, Role::Read);
  EXPECT_EQ(list[1].project, "p");
  EXPECT_EQ(list[1].persona, "ci");
  EXPECT_EQ(list[1].scope, Role::Write);
  EXPECT_TRUE(list[1].current);
  EXPECT_TRUE(list[1].last_used_at.has_value());
}

// No call has authenticated this user yet, so the 16 threads also compete to create the "human"
// persona on first use. Losing that race must not surface as an error.
TEST_P(IdentityTest, ConcurrentAuthenticationsOfOneTokenAllSucceed) {
  std::string t = issue(1, TokenOptions{.label = "busy"});
  std::atomic<int> ok{0};
  // Each thread writes only its own slot, so the vector needs no lock; the shared counter is
  // atomic.
  std::vector<std::string> errors(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      auto r = auth(t);
      if (r) ok++;
      else errors[i] = r.error().message;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 16) << fmt::format("{}", fmt::join(errors, " | "));
}

TEST_P(IdentityTest, UsersAndPersonas) {
  int64_t id = must(run([](sql::Conn& c) { return create_user(c, "zoe", false); }));
  // Creating a user also stores a placeholder avatar, which is why the URL below exists at once.
  EXPECT_EQ(count("SELECT COUNT(*) FROM avatars WHERE user_id = ?1 AND kind = 'placeholder'", {id}), 1);
  UserInfo info = must_db(run([&](sql::Conn& c) { return user_info(c, id); }));
  EXPECT_EQ(info.name, "zoe");
  EXPECT_FALSE(info.admin);
  ASSERT_TRUE(info.avatar_url);
  EXPECT_TRUE(info.avatar_url->starts_with("/-/avatar/zoe?v=p-")) << *info.avatar_url;
  // Both parts are percent-encoded: the space becomes %20 and the slash %2F, so a name or etag
  // cannot add a path segment.
  EXPECT_EQ(avatar_url_from_etag("a b", std::string("x/y")), "/-/avatar/a%20b?v=x%2Fy");
  auto dup = run([](sql::Conn& c) { return create_user(c, "zoe", false); });
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().status, 409);
  EXPECT_EQ(dup.error().message, "user \"zoe\" already exists");
  EXPECT_EQ(dup.error().hint, "issue a new token with `trov admin user token zoe`");
  auto bad = run([](sql::Conn& c) { return create_user(c, "has space", false); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_EQ(must(run([](sql::Conn& c) { return user_id_by_name(c, "zoe"); })), id);
  auto none = run([](sql::Conn& c) { return user_id_by_name(c, "nobody"); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no user named \"nobody\"");
  // One name that is too long, one with a leading dash and one with a space.
  for (std::string name : {std::string(65, 'a'), std::string("-x"), std::string("a b")}) {
    auto p = run([&](sql::Conn& c) { return ensure_persona(c, id, name); });
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error().status, 400);
  }
  int64_t p1 = must(run([&](sql::Conn& c) { return ensure_persona(c, id, "bot"); }));
  // A second call finds the same row and returns its id, so callers need not check first.
  EXPECT_EQ(must(run([&](sql::Conn& c) { return ensure_persona(c, id, "bot"); })), p1);
  Caller c = must_db(run([&](sql::Conn& c) { return user_and_persona_names(c, id, p1); }));
  EXPECT_EQ(c.user, "zoe");
  EXPECT_EQ(c.persona, "bot");
  EXPECT_EQ(c.scope, Role::Admin);
  // This Caller is built from ids and not from a token, so the token id is 0 and the scope is the
  // full one.
  EXPECT_EQ(c.token_id, 0);
  // User 2 is disabled and the persona belongs to zoe. The lookup gives no row at all, not a
  // Caller with half of its names.
  auto off = run([&](sql::Conn& c) { return user_and_persona_names(c, 2, p1); });
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind(), sql::DbError::Kind::QueryReturnedNoRows);
}

TROV_DB_BOTH_BACKENDS(IdentityTest);

// The first start runs on a database of its own: no users yet.
class FirstAdminTest : public DbTest {};

TEST_P(FirstAdminTest, CreatesTheAdminAndItsTokenOnce) {
  // Takes the Db and not a connection, so it is called outside run.
  auto bad = create_first_admin(db(), "not valid");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
  // The refused name left nothing behind, so the next call still counts as the first start.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);

  std::string token = must(create_first_admin(db(), "root"));
  Caller c = must(run([&](sql::Conn& conn) { return authenticate_token(conn, token, std::nullopt); }));
  EXPECT_EQ(c.user, "root");
  EXPECT_TRUE(c.admin);
  EXPECT_EQ(c.scope, Role::Admin);
  auto list = must_db(run([&](sql::Conn& conn) { return list_tokens(conn, c.user_id, 0); }));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label, "initial admin token");

  // Another name does not help: what counts is that a user exists, not which one.
  auto again = create_first_admin(db(), "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "the server database already has users; it was initialized before");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tokens"), 1);
}

TEST_P(FirstAdminTest, AFailureAfterTheUserLeavesNothing) {
  // The token insert fails after the user row was written.
  exec("ALTER TABLE tokens RENAME TO tokens_away");
  // The rename makes the token insert fail, after the user and the avatar have been written. Both
  // must be undone, or the server would be left with an admin who has no token.
  ASSERT_FALSE(create_first_admin(db(), "root"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM avatars"), 0);
  exec("ALTER TABLE tokens_away RENAME TO tokens");
  // The same name works on the second try. A leftover user row would have made this fail as
  // already initialized.
  EXPECT_TRUE(create_first_admin(db(), "root"));
}

TROV_DB_BOTH_BACKENDS(FirstAdminTest);

}  // namespace
}  // namespace trov::db::testing
