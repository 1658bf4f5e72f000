// The OIDC settings routes and the ID-token sign-in, through the real
// `trov serve` on loopback, on both back ends: against a real OpenID
// provider (the npm package oidc-provider under node, tests/oidc_provider)
// and, for the failures a real provider does not produce, a small fake on
// loopback.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "api/identity.h"
#include "core/base64.h"
#include "core/hash.h"
#include "core/json_record.h"
#include "platform/child.h"
#include "server/db/tokens.h"
#include "server/db/users.h"
#include "tests/http/http_server.h"
#include "tests/http/served_db.h"

namespace trov::test {
namespace {

using sql::testing::Backend;

// The parts of a JWS use the URL alphabet of base64, so '+' becomes '-' and '/' becomes '_'; other
// characters stay as they are.
std::string b64url(std::string_view text) {
  std::string s = base64_encode(text, false);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// A token of the right shape whose signature is never reached.
std::string unsigned_shape(std::string_view header) {
  return b64url(header) + "." + b64url(R"({"sub":"x"})") + "." + b64url("not a signature");
}

// The OpenID provider under node, on 127.0.0.1; it stops when its input
// closes (when this object goes).
class Provider {
 public:
  // Nothing (and the reason) when node or the provider's packages are missing.
  static std::unique_ptr<Provider> start(std::string& why) {
    std::string dir = std::string(TROV_SOURCE_DIR) + "/tests/oidc_provider";
    // Looked at before node is started, so that missing packages give a reason that names the
    // remedy and not just a provider that fails to come up.
    if (!std::filesystem::exists(dir + "/node_modules/oidc-provider")) {
      why = "the provider's packages are not installed (scripts/deps runs npm ci in tests/oidc_provider)";
      return nullptr;
    }
    auto child = platform::Child::spawn({"node", dir + "/provider.js"});
    if (!child) {
      why = "node cannot be started";
      return nullptr;
    }
    std::string line;
    char c;
    // Reads one byte at a time up to the line break, so nothing after the first line is taken from
    // the pipe. The loop also ends when a read fails, when the child closes its output, or at 100
    // characters.
    while (line.size() < 100) {
      auto n = child->read(&c, 1);
      if (!n || *n == 0 || c == '\n') break;
      line += c;
    }
    // Also reached when the child ended early. Whatever it had written by then becomes part of the
    // reason.
    if (!line.starts_with("listening ")) {
      why = "the provider did not start: " + line;
      return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it.
    auto p = std::unique_ptr<Provider>(new Provider(std::move(*child)));
    // "listening " is ten characters long and the rest of the line is the port: "listening 4010"
    // leaves "4010".
    p->issuer = "http://127.0.0.1:" + line.substr(10);
    return p;
  }

  // An ID token the provider issues; `query` as provider.js reads it.
  std::string token(const std::string& query) {
    // The query goes into the address as it is, so callers write special characters
    // percent-encoded, as in Build%20Bot.
    auto r = curl({issuer + "/test/id-token?" + query});
    EXPECT_EQ(status_of(r.out), 200) << r.out;
    return body_of(r.out);
  }

  std::string issuer;

 private:
  explicit Provider(platform::Child c) : child_(std::move(c)) {}
  platform::Child child_;
};

class OidcRoutes : public ServedDbTest {
 protected:
  // One provider serves all tests of the suite. release() hands the object to the static pointer,
  // which TearDownTestSuite deletes. When the start fails the pointer is null, and why_ keeps the
  // reason for the skip messages.
  static void SetUpTestSuite() { provider_ = Provider::start(why_).release(); }
  static void TearDownTestSuite() {
    delete provider_;
    provider_ = nullptr;
  }

  // `serve init` (admin ann), bob without admin power, dana with an e-mail
  // and no subject, erin with an e-mail and disabled; then the server.
  void SetUp() override {
    init_db();
    if (IsSkipped() || HasFatalFailure()) return;
    with_db([&](sql::Conn& c) -> db::ApiResult<void> {
      int64_t bob_id = TROV_TRY(db::create_user(c, "bob", false));
      // Kept for the tests that need a signed-in user who is not a server admin.
      bob = TROV_TRY(db::api(db::insert_full_token(c, bob_id, "bob's")));
      int64_t dana = TROV_TRY(db::create_user(c, "dana", false));
      // Stored in mixed case on purpose: the tokens carry the address in lower case, so linking
      // works only if letter case is ignored.
      TROV_TRY(db::api(c.execute("UPDATE users SET email = 'Dana@Example.com' WHERE id = ?1", {dana})));
      int64_t erin = TROV_TRY(db::create_user(c, "erin", false));
      // erin's address can match a verified token, which leaves the disabled flag as the reason to
      // refuse her.
      TROV_TRY(db::api(c.execute("UPDATE users SET email = 'erin@example.com', disabled = 1 WHERE id = ?1", {erin})));
      return {};
    });
    if (HasFatalFailure()) return;
    start_server();
  }

  // Valid only when have_provider() is true, so the tests that use it check that first and skip
  // otherwise.
  Provider& provider() { return *provider_; }
  bool have_provider() const { return provider_ != nullptr; }

  // Besides being a request body this is an expected answer, compared byte for byte, so the order
  // of the fields matters. The issuer is quoted and escaped by to_json, while the client id is put
  // in as it is and must need no escaping. Doubled braces are fmt's way to write one.
  static std::string settings(const std::string& issuer, const std::string& client, bool auto_provision) {
    return fmt::format(R"({{"oidc":{{"issuer":{},"client_id":"{}","auto_provision":{}}},"web_login":false}})",
                       json::to_json(issuer), client, auto_provision);
  }
  // The ASSERT leaves only this helper. The calling test carries on and shows the failure in its
  // own checks as well.
  void configure(const std::string& issuer, const std::string& client = "trov", bool auto_provision = true) {
    Answer a = call("PUT", "/api/v1/admin/oidc", admin, settings(issuer, client, auto_provision));
    ASSERT_EQ(a.status, 200) << a.body;
  }

  Answer sign_in(const std::string& id_token, const std::optional<std::string>& label = {}) {
    json::Value body = json::Value::object();
    body.set("id_token", id_token);
    // Without a label the field is left out entirely, so the server picks its default.
    if (label) body.set("label", *label);
    // No bearer token goes along: the ID token in the body is the only credential.
    return call("POST", "/api/v1/auth/oidc", {}, json::to_string(body));
  }

  // The message of a refusal.
  static std::string message_of(const Answer& a) {
    auto e = json::parse(a.body);
    const json::Value* m = e ? e->find("message") : nullptr;
    return m && m->as_string() ? *m->as_string() : "<no message in " + a.body + ">";
  }

  std::string bob;
  static Provider* provider_;
  static std::string why_;
};

Provider* OidcRoutes::provider_ = nullptr;
std::string OidcRoutes::why_;

TEST_P(OidcRoutes, SettingsAreReadAndReplacedByServerAdminsAfterDiscovery) {
  if (!have_provider()) GTEST_SKIP() << why_;
  // The answer while nothing is configured. It says web_login true, also after a change that sent
  // false.
  const std::string none = R"({"oidc":null,"web_login":true})";
  const std::string admin_needed = error_json("forbidden", "this needs a server admin");
  EXPECT_EQ(call("GET", "/api/v1/admin/oidc", admin).body, none);

  // The configured issuer may end in "/" where the provider's does not.
  const std::string put = settings(provider().issuer + "/", "trov", true);
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::string> token, body;
    int status;
    std::string answer;
  };
  // Only the last row is accepted. The rows before it must leave no trace, which the event count
  // at the end of the test relies on. The three rows with odd hosts or capitals show that an
  // issuer has to match the https form or a real loopback host, not merely resemble one.
  const Case cases[] = {
      {"anonymous read", "GET", {}, {}, 403, admin_needed},
      {"a user without admin power reads", "GET", bob, {}, 403, admin_needed},
      {"a user without admin power writes", "PUT", bob, put, 403, admin_needed},
      {"plain http elsewhere", "PUT", admin, settings("http://id.example.com", "trov", false), 400,
       error_json("bad_request", "OIDC issuer http://id.example.com must use https")},
      {"a host that only begins like a loopback address", "PUT", admin, settings("http://127.evil.example", "t", false),
       400, error_json("bad_request", "OIDC issuer http://127.evil.example must use https")},
      {"user info naming another host", "PUT", admin, settings("http://127.0.0.1@evil.example/", "t", false), 400,
       error_json("bad_request", "OIDC issuer http://127.0.0.1@evil.example/ must use https")},
      {"the scheme in capitals", "PUT", admin, settings("HTTPS://id.example.com", "t", false), 400,
       error_json("bad_request", "OIDC issuer HTTPS://id.example.com must use https")},
      {"another path at the provider", "PUT", admin, settings(provider().issuer + "/realm", "t", false), 400,
       error_json("bad_request", fmt::format("{}/realm/.well-known/openid-configuration returned 404 Not Found",
                                             provider().issuer))},
      {"the provider's own issuer", "PUT", admin, put, 200, put},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call(c.method, "/api/v1/admin/oidc", c.token, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, c.answer);
  }
  // The PUT sent web_login false and was answered with false, yet both reads say true: the reads
  // do not give back that field as sent. The issuer keeps its trailing slash.
  const std::string stored = fmt::format(R"({{"oidc":{{"issuer":{},"client_id":"trov","auto_provision":true}},)"
                                         R"("web_login":true}})",
                                         json::to_json(provider().issuer + "/"));
  EXPECT_EQ(call("GET", "/api/v1/admin/oidc", admin).body, stored);
  // The public route needs no token and shows the same settings as the admin one.
  EXPECT_EQ(call("GET", "/api/v1/auth/config", {}).body, stored);

  // A body the reader refuses stores nothing.
  EXPECT_EQ(call("PUT", "/api/v1/admin/oidc", admin, R"({"oidc":{"issuer":"https://x"}})").status, 422);
  EXPECT_EQ(call("GET", "/api/v1/auth/config", {}).body, stored);

  // Turning sign-in off answers what was sent and stores "null".
  Answer off = call("PUT", "/api/v1/admin/oidc", admin, "{}");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, R"({"oidc":null,"web_login":false})");
  EXPECT_EQ(call("GET", "/api/v1/admin/oidc", admin).body, none);
  // The row stays in the table with the text null; it is not deleted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key = 'oidc' AND value = 'null'"), 1);
  // One event for each stored change, with the settings as sent.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'oidc.set' AND project_id IS NULL AND user_id > 0"), 2);
  EXPECT_EQ(count(R"(SELECT COUNT(*) FROM events WHERE kind = 'oidc.set' AND detail = '{"oidc":null,"web_login":false}')"),
            1);
}

TEST_P(OidcRoutes, TheProvidersIdTokensSignIn) {
  if (!have_provider()) GTEST_SKIP() << why_;
  // Never configured, then a stored text that does not read as settings.
  const std::string unset =
      error_json("bad_request", "this server has no OIDC login configured", "ask an admin for a token");
  EXPECT_EQ(sign_in(provider().token("sub=s0")).body, unset);
  with_db([&](sql::Conn& c) -> db::ApiResult<void> {
    // The text stops in the middle of a JSON object. It counts as not configured, for sign-in and
    // for the admin's read alike, and does not become a server error.
    TROV_TRY(db::api(c.execute("INSERT INTO meta (key, value) VALUES ('oidc', '{\"issuer\":')")));
    return {};
  });
  EXPECT_EQ(sign_in(provider().token("sub=s0")).body, unset);
  EXPECT_EQ(call("GET", "/api/v1/admin/oidc", admin).body, R"({"oidc":null,"web_login":true})");

  configure(provider().issuer);
  // Auto-provisioning is on, so an unknown subject gets a new account. Its name comes from the
  // preferred one: "Build Bot!" turns into "build-bot", in lower case with a hyphen for the space
  // and without the exclamation mark.
  Answer first = sign_in(provider().token("sub=s1&preferred_username=Build%20Bot!"));
  ASSERT_EQ(first.status, 200) << first.body;
  auto issued = json::from_str<api::IssuedToken>(first.body);
  ASSERT_TRUE(issued) << first.body;
  EXPECT_EQ(issued->user.name, "build-bot");
  EXPECT_TRUE(std::regex_match(issued->token, std::regex("^trov_[A-Za-z0-9_-]{43}$"))) << issued->token;
  // A full token of the account, for 30 days.
  Answer me = call("GET", "/api/v1/whoami", issued->token);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find(R"("name":"build-bot")"), std::string::npos) << me.body;
  // The list is read with the token just issued, so its single entry is that token itself.
  auto tokens = json::from_str<std::vector<api::TokenInfo>>(call("GET", "/api/v1/tokens", issued->token).body);
  ASSERT_TRUE(tokens && tokens->size() == 1);
  // The label given when the sign-in names none.
  EXPECT_EQ(tokens->front().label, "oidc login");
  EXPECT_EQ(tokens->front().scope, Role::Admin);
  ASSERT_TRUE(tokens->front().expires_at);
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  // 2592000 seconds are 30 days of 86400 each. Two minutes either way allow for the time between
  // the sign-in and this line. Comparing the texts works because timestamps in one format and time
  // zone sort as the times do.
  std::string soon = format_rfc3339(now + 2592000 - 120), late = format_rfc3339(now + 2592000 + 120);
  EXPECT_TRUE(*tokens->front().expires_at > soon && *tokens->front().expires_at < late) << *tokens->front().expires_at;

  // The same subject again is the same account; a second person with the
  // same preferred name gets the next free name.
  Answer again = sign_in(provider().token("sub=s1"), "laptop");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_NE(again.body.find(R"("name":"build-bot")"), std::string::npos);
  Answer other = sign_in(provider().token("sub=s2&preferred_username=Build%20Bot!"));
  EXPECT_NE(other.body.find(R"("name":"build-bot-2")"), std::string::npos) << other.body;

  // alg "none" on a real token's claims, with and without its signature.
  std::string real = provider().token("sub=s1");
  // Holds the claims and the signature with the dot between them, that is, all but the header.
  // Putting another header in front gives a complete three-part token.
  std::string payload = real.substr(real.find('.') + 1);
  // Cuts the signature off but keeps the last dot, so the token still has three parts, the third
  // one empty. It is refused for its algorithm and not for its shape.
  std::string none = b64url(R"({"alg":"none"})") + "." + payload.substr(0, payload.find('.')) + ".";
  std::string none_signed = b64url(R"({"alg":"none","kid":"rsa1"})") + "." + payload;
  // HS256 signed by the provider with a client secret, and a token whose
  // header claims HS256 over the RSA key.
  std::string hs = provider().token("client=trov-hs&sub=s1");
  std::string hs_rsa = b64url(R"({"alg":"HS256","kid":"rsa1"})") + "." + payload;
  // The claims of a real token under another header cannot keep its signature.
  std::string swapped = b64url(R"({"alg":"RS256","kid":"rsa1","x":1})") + "." + payload;
  const std::string rejected = "ID token rejected: ";
  struct Case {
    const char* name;
    std::string token;
    int status;
    std::string message;  // empty: signed in
  };
  // The two expiry rows bracket the allowance for clock differences: 30 seconds past the end still
  // signs in, 120 seconds does not. All tokens are issued while this array is built, so they are
  // slightly older when their turn comes. The row for another client has a good signature and
  // fails on the audience.
  const Case cases[] = {
      {"expired two minutes ago", provider().token("sub=s1&expires=-120"), 401, rejected + "the token has expired"},
      {"expired thirty seconds ago", provider().token("sub=s1&expires=-30"), 200, ""},
      {"unsigned", none, 401, rejected + "unsigned tokens (algorithm none) are not accepted"},
      {"unsigned with a signature", none_signed, 401, rejected + "unsigned tokens (algorithm none) are not accepted"},
      {"HMAC from the provider", hs, 401, rejected + "HMAC-signed tokens (algorithm HS256) are not accepted"},
      {"HMAC over the public key", hs_rsa, 401, rejected + "HMAC-signed tokens (algorithm HS256) are not accepted"},
      {"another header over the claims", swapped, 401, rejected + "the signature does not verify"},
      {"for another client", provider().token("client=trov-es&sub=s1"), 401,
       rejected + "the token is for another audience"},
      {"not a token", "abc", 401, rejected + "not a compact JWS (three parts separated by dots)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = sign_in(c.token);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.body, error_json("unauthorized", c.message));
    }
  }

  // ES256 keys from the same set sign in too.
  configure(provider().issuer, "trov-es");
  Answer es = sign_in(provider().token("client=trov-es&sub=s1"));
  EXPECT_EQ(es.status, 200) << es.body;
  // Sign-ins record no event; only the settings changes do.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind <> 'oidc.set'"), 0);
}

TEST_P(OidcRoutes, OnlyAVerifiedEmailLinksAnExistingAccount) {
  if (!have_provider()) GTEST_SKIP() << why_;
  // With auto-provisioning off an unknown person is refused and gets no new account, so a 200
  // below can only mean an account that was there before.
  configure(provider().issuer, "trov", false);
  // The refusal names the e-mail from the token, or the subject when the token has no e-mail, as
  // the row for d1 shows.
  const std::string no_user = "no trov user for dana@example.com";
  struct Case {
    const char* name;
    std::string query;
    int status;
    std::string message;  // or the account signed in to
  };
  // The order matters. The first three rows must leave dana unlinked, and the fifth links subject
  // d1 to her. The sixth can then find her by subject although its e-mail is different and
  // unverified, and the seventh fails because her account already belongs to d1.
  const Case cases[] = {
      {"verification not stated", "sub=d1&email=dana@example.com", 403, no_user},
      {"not verified", "sub=d1&email=dana@example.com&email_verified=false", 403, no_user},
      {"no e-mail at all", "sub=d1", 403, "no trov user for d1"},
      {"a disabled account", "sub=e1&email=erin@example.com&email_verified=true", 403, "this account is disabled"},
      {"verified, in other letter case", "sub=d1&email=dana@example.com&email_verified=true", 200, "dana"},
      {"linked: found by subject under a new e-mail", "sub=d1&email=d@elsewhere.example", 200, "dana"},
      {"a second subject cannot take the linked account", "sub=d2&email=dana@example.com&email_verified=true", 403,
       no_user},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = sign_in(provider().token(c.query));
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) EXPECT_NE(a.body.find(fmt::format(R"("name":"{}")", c.message)), std::string::npos) << a.body;
    else EXPECT_EQ(message_of(a), c.message);
  }
  // The link is recorded once, under the linked account.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events e JOIN users u ON u.id = e.user_id "
                  "WHERE e.kind = 'oidc.link' AND u.name = 'dana' AND e.project_id IS NULL"),
            1);
  // The stored subject is the issuer, a bar and the token's sub, so the same sub at another issuer
  // would not match this account.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM users WHERE name = 'dana' AND oidc_subject = '{}|d1'",
                              provider().issuer)),
            1);
}

// A provider whose answers the test sets.
struct Fake {
  // Held by both set() and answer(), so a reply never mixes the texts of two cases.
  std::mutex mu;
  std::string discovery_status = "200";
  std::string discovery;  // the document; "{base}" stands for the fake's address
  std::string jwks_status = "200";
  std::string jwks = R"({"keys":[]})";
  // Declared last: members are built in order and destroyed in reverse, so the mutex and the texts
  // exist before the server can call answer() and outlast it.
  HttpServer server{[this](const SeenRequest& r) { return answer(r); }};

  Reply answer(const SeenRequest& r) {
    std::lock_guard lock(mu);
    // Filled in per reply, because the address is known only once the server runs. It is applied
    // to the discovery document and not to the key set.
    auto fill = [&](std::string s) { return std::regex_replace(s, std::regex("\\{base\\}"), server.base()); };
    if (r.target == "/.well-known/openid-configuration") {
      // The redirect carries a complete document as its body and points to a path of its own. A
      // client that followed it would show up in asked_for("/moved").
      if (discovery_status == "302")
        return Reply{302, "Found", {{"Location", server.base() + "/moved"}}, fill(discovery)};
      return Reply{std::stoi(discovery_status), discovery_status == "200" ? "OK" : "Not Found", {}, fill(discovery)};
    }
    // The reason phrase is deliberately not the usual one. The test expects "500 Internal Server
    // Error" in the message, so that wording must come from the status code and not from this
    // reply.
    if (r.target == "/jwks") return Reply{std::stoi(jwks_status), "Whatever", {}, jwks};
    return Reply{404, "Not Found", {}, ""};
  }
  // Replaces all four values at once. Arguments left out fall back to an empty key set and status
  // 200, so no fault carries over from the case before.
  void set(std::string doc, std::string keys = R"({"keys":[]})", std::string keys_status = "200",
           std::string doc_status = "200") {
    std::lock_guard lock(mu);
    discovery = std::move(doc);
    jwks = std::move(keys);
    jwks_status = std::move(keys_status);
    discovery_status = std::move(doc_status);
  }
  bool asked_for(const std::string& target) {
    for (const auto& r : server.requests())
      if (r.target == target) return true;
    return false;
  }
};

// Uses the fake alone, so it also runs where node or the provider's packages are missing and the
// other tests skip.
TEST_P(OidcRoutes, ProviderFaultsAreRefusedAndNothingIsStored) {
  Fake fake;
  const std::string base = fake.server.base();
  const std::string well_known = base + "/.well-known/openid-configuration";
  const std::string good = R"({"issuer":"{base}","jwks_uri":"{base}/jwks"})";

  // Discovery faults, at the settings change.
  struct Put {
    const char* name;
    std::string doc, status;
    std::string message;  // the whole message, or its start when it ends in a space
  };
  // In the redirect row the document itself is good, so the status alone causes the refusal. The
  // missing-field message is compared only up to the column number, which depends on the length of
  // the fake's address.
  const Put puts[] = {
      {"not found", "", "404", well_known + " returned 404 Not Found"},
      {"a redirect is not followed", good, "302", well_known + " returned 302 Found"},
      {"no key set named", R"({"issuer":"{base}"})", "200",
       "bad response from " + well_known + ": missing field `jwks_uri` at line 1 column "},
      {"not JSON", "<html>", "200", "bad response from " + well_known + ": expected value at line 1 column 1"},
      {"another issuer", R"({"issuer":"{base}/other","jwks_uri":"{base}/jwks"})", "200",
       fmt::format("discovery document names issuer {}/other instead of {}", base, base)},
  };
  for (const Put& p : puts) {
    SCOPED_TRACE(p.name);
    fake.set(p.doc, R"({"keys":[]})", "200", p.status);
    Answer a = call("PUT", "/api/v1/admin/oidc", admin, settings(base, "trov", true));
    EXPECT_EQ(a.status, 400) << a.body;
    if (p.message.ends_with(' ')) EXPECT_TRUE(message_of(a).starts_with(p.message)) << a.body;
    else EXPECT_EQ(message_of(a), p.message);
  }
  EXPECT_FALSE(fake.asked_for("/moved"));
  // None of the refused settings was kept: the server still answers as if never configured.
  EXPECT_EQ(call("GET", "/api/v1/auth/config", {}).body, R"({"oidc":null,"web_login":true})");
  // Nothing is expected to listen on port 1, so the connection itself fails. Only the start of the
  // message is compared, as the rest is the network error's own text.
  Answer gone = call("PUT", "/api/v1/admin/oidc", admin, settings("http://127.0.0.1:1", "trov", true));
  EXPECT_EQ(gone.status, 400);
  EXPECT_TRUE(message_of(gone).starts_with("cannot reach http://127.0.0.1:1/.well-known/openid-configuration: "))
      << gone.body;

  // Key-set faults, at sign-in.
  fake.set(good);
  configure(base);
  // Asks for key k1, while the one key the fake ever offers is k2, so no case gets as far as
  // checking the signature.
  const std::string token = unsigned_shape(R"({"alg":"RS256","kid":"k1"})");
  const std::string jwks = base + "/jwks";
  const std::string rsa_key = R"({"kty":"RSA","kid":"k2","n":"sXch","e":"AQAB"})";
  struct Post {
    const char* name;
    std::string doc, keys, keys_status;
    int status;
    std::string message;
  };
  // The settings stay the same while the fake's discovery document changes, and each sign-in
  // reacts to the new one, so the document is read again after the settings were stored. A fault
  // on the provider's side gives 400; a readable key set without a fitting key counts against the
  // token and gives 401.
  const Post posts[] = {
      {"a key set over plain http elsewhere", R"({"issuer":"{base}","jwks_uri":"http://keys.example.invalid/jwks"})",
       "", "200", 400, "OIDC key set http://keys.example.invalid/jwks must use https"},
      {"a key set behind user info", R"({"issuer":"{base}","jwks_uri":"http://127.0.0.1@keys.example.invalid/jwks"})",
       "", "200", 400, "OIDC key set http://127.0.0.1@keys.example.invalid/jwks must use https"},
      {"a key set of another scheme", R"({"issuer":"{base}","jwks_uri":"file:///etc/passwd"})", "", "200", 400,
       "OIDC key set file:///etc/passwd must use https"},
      {"the key set fails", good, "", "500", 400, jwks + " returned 500 Internal Server Error"},
      {"not a key set", good, R"({"keys":{}})", "200", 400,
       "bad response from " + jwks + ": expected a JWK set: an object with a `keys` array"},
      {"an empty key set", good, R"({"keys":[]})", "200", 401, "ID token rejected: no matching signing key"},
      {"no key with the token's kid", good, "{\"keys\":[" + rsa_key + "]}", "200", 401,
       "ID token rejected: no matching signing key"},
  };
  for (const Post& p : posts) {
    SCOPED_TRACE(p.name);
    fake.set(p.doc, p.keys, p.keys_status);
    Answer a = sign_in(token);
    EXPECT_EQ(a.status, p.status) << a.body;
    EXPECT_EQ(message_of(a), p.message);
  }
  // The refused sign-ins issued no token, although auto-provisioning was on.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tokens"), 2);  // ann's and bob's
}

// Runs each test once per back end. The provider is started once for the whole suite and shared
// between the two.
INSTANTIATE_TEST_SUITE_P(Both, OidcRoutes, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         sql::testing::backend_name);

}  // namespace
}  // namespace trov::test
