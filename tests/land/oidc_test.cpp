/*
 * Covers sign-in through an OIDC issuer in three stages: which issuer URLs are accepted, how the
 * HTTP client is set up, and how claims become a user. The first two need no database. The last
 * runs on the land fixture, where its steps share one config and one users table, so each step
 * sees what the earlier ones stored.
 */
#include "server/land/oidc.h"

#include <gtest/gtest.h>

#include "tests/land/land_fixture.h"

namespace trov {
namespace {

TEST(OidcIssuer, OnlyHttpsOrPlainHttpToThisMachine) {
  // Plain http passes for localhost, dotted 127.x.x.x addresses and [::1], with or without a port
  // or path.
  for (const char* ok : {"https://id.example.com", "https://id.example.com/realms/x", "http://localhost",
                         "http://localhost:8080/issuer", "http://127.0.0.1:9000", "http://127.1.2.3/", "http://[::1]:80/x"})
    EXPECT_TRUE(ops::require_https_issuer(ok)) << ok;
  for (const char* bad : {"http://127.evil.example", "http://127.0.0.1@evil.example/", "http://localhost.evil.example",
                          "http://evil.example", "ftp://localhost", "https://user@id.example.com", "http://127.0.0.1:x",
                          "http://", "localhost", "HTTPS://id.example.com", "HTTP://localhost",
                          "http://user@localhost/", "http://[::2]/", "http://127.1/"}) {
    auto r = ops::require_https_issuer(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, fmt::format("OIDC issuer {} must use https", bad));
  }
  // A trailing slash on the issuer does not change the key, so both spellings lead to the same
  // user.
  EXPECT_EQ(ops::oidc_subject_key("https://a/", "s"), ops::oidc_subject_key("https://a", "s"));
}

TEST(OidcHttpClient, HttpsOrThisMachineFifteenSecondsAndNoRedirects) {
  auto client = ops::oidc_http_client();
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_TRUE((*client)->https_only());
  // https_only without strict is the pairing that still lets plain http through to this machine,
  // as the request to port 1 below shows.
  EXPECT_FALSE((*client)->strict());
  EXPECT_EQ((*client)->timeout(), std::chrono::seconds(15));
  EXPECT_FALSE((*client)->follows_redirects());
  // Plain http elsewhere is refused before any connection is made; to this
  // machine it is sent (and here finds nothing listening).
  for (const char* plain : {"http://id.example.invalid/jwks", "http://127.0.0.1@id.example.invalid/",
                            "http://127.evil.example/jwks"}) {
    auto got = (*client)->get(plain, {});
    ASSERT_FALSE(got) << plain;
    EXPECT_NE(got.error().find("Unsupported protocol"), std::string::npos) << got.error();
  }
  // The request has to fail for some reason other than its scheme, which tells a failed connection
  // from a refused protocol.
  auto local = (*client)->get("http://127.0.0.1:1/.well-known/openid-configuration", {});
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().find("Unsupported protocol"), std::string::npos) << local.error();
}

class OidcTest : public test::LandFixture {};

TEST_P(OidcTest, ClaimsFindLinkOrProvisionAUser) {
  ops::OidcConfig cfg{"https://id.example.com/", "trov", false};
  auto user = [&](ops::Claims c) { return db.run([&](sql::Conn& conn) { return ops::oidc_user_for_claims(conn, cfg, c); }); };
  auto refused = user({"s1", "ann@example.com", false, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no trov user for ann@example.com");

  // The stored address differs in case from the claim, so the link below depends on a match that
  // ignores case.
  ASSERT_TRUE(db.run([&](sql::Conn& c) { return c.execute("UPDATE users SET email = 'Ann@Example.com' WHERE id = ?1", ann.user_id); }));
  auto linked = user({"s1", "ann@example.com", true, std::nullopt});
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_EQ(*linked, ann.user_id);
  // The stored subject is the issuer without its trailing slash, a bar, then the subject claim.
  EXPECT_EQ(text("SELECT oidc_subject FROM users WHERE name = 'ann'"), "https://id.example.com|s1");

  cfg.auto_provision = true;
  // With no email to match, a user is created and named from the claim: "Ann Lee!" becomes
  // ann-lee. The next subject has the same display name but is another person, so it gets
  // ann-lee-2.
  auto made = user({"s2", std::nullopt, false, "Ann Lee!"});
  ASSERT_TRUE(made) << made.error().message;
  auto again = user({"s3", std::nullopt, false, "Ann Lee!"});
  ASSERT_TRUE(again);
  EXPECT_EQ(text(fmt::format("SELECT name FROM users WHERE id = {}", *made)), "ann-lee");
  EXPECT_EQ(text(fmt::format("SELECT name FROM users WHERE id = {}", *again)), "ann-lee-2");
  // Nothing in "!!!" can be used in a name, so the fallback is user.
  auto plain = user({"s4", std::nullopt, false, "!!!"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(text(fmt::format("SELECT name FROM users WHERE id = {}", *plain)), "user");
}

TROV_BOTH_BACKENDS_PACKS_ON_AND_OFF(OidcTest);

}  // namespace
}  // namespace trov
