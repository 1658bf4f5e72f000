/*
 * Runs the client's account code against small HTTP servers inside the test process and checks
 * what it sends, what it stores and which errors the user sees. The Home fixture gives each test
 * its own home directory and a clock that advances when a sign-in waits, so polling for a day
 * takes no real time. A login passes through an optional browser or provider step, a whoami
 * request that proves the token, and then the writes to the token store and the config. The tests
 * read those files back or build a new context from them. The last ones cover URL rules, settings
 * and the two token stores on their own.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/json_record.h"
#include "lib/account.h"
#include "lib/config.h"
#include "lib/token_store.h"
#include "tests/http/http_server.h"

namespace trov {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::Reply;
using test::SeenRequest;

// A file that does not exist reads as an empty string, so a comparison with expected text fails
// cleanly instead of throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask keeps the permission bits and drops the file type. The struct starts zeroed, so a
// missing path gives 0, which matches none of the expected modes.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Braces are doubled because the text goes through fmt::format. Just the name varies, since that
// is the part of the answer the tests look at.
std::string whoami_body(std::string_view user) {
  return fmt::format(R"({{"user":{{"name":"{}","admin":true,"created_at":"2026-01-01T00:00:00Z","email":null,)"
                     R"("disabled":false,"avatar_url":null,"uploaded_bytes":0}},"persona":"human",)"
                     R"("server":{{"name":"t","version":"0.2.8","api":"v1","encoding":2}}}})",
                     user);
}

// The code and message are what a failed call later shows through user_error(), so a test can
// recognise its own refusal.
Reply api_error(int status, std::string_view code, std::string_view message) {
  return Reply{status, "X", {}, fmt::format(R"({{"error":"{}","message":"{}"}})", code, message)};
}

// A user's home with the file token store, and a clock that moves only when
// a sign-in sleeps.
class Home : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart, and the counter does the
    // same for the tests within one process.
    dir_ = fs::temp_directory_path() / fmt::format("trov-account-{}-{}", ::getpid(), counter_++);
    // Clears what a crashed run with the same process id may have left. The directory is not
    // created here, so the code under test has to make its own home.
    fs::remove_all(dir_);
    // The clock is shared by the whole process. The lambdas hold a pointer to this fixture, so
    // TearDown must put the saved clock back before the fixture is gone.
    saved_ = account::clock();
    account::clock() = account::Clock{[this] { return now_; },
                                      [this](std::chrono::seconds s) {
                                        // Each wait is recorded and moves the time forward at
                                        // once. A deadline is therefore reached after the same
                                        // number of polls as in real life.
                                        sleeps_.push_back(s.count());
                                        now_ += s;
                                      }};
  }
  void TearDown() override {
    account::clock() = saved_;
    fs::remove_all(dir_);
  }

  // Reads the config from disk on each call. A second call in a test therefore shows what was
  // really saved, not what the first context still holds in memory.
  ctx::Ctx context(bool file_store = true) {
    ctx::ClientEnv env;
    env.config_dir = dir_ / "home";
    env.data_dir = dir_ / "home" / "data";
    env.token_store = file_store ? ctx::TokenStoreKind::File : ctx::TokenStoreKind::Credential;
    auto c = ctx::make(env, {}, dir_, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(c) << c.error().display();
    return std::move(*c);
  }

  fs::path home() const { return dir_ / "home"; }

  fs::path dir_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<int64_t> sleeps_;
  account::Clock saved_;
  static inline int counter_ = 0;
};

// Answers whoami for any target, so the handlers use it as their last case after the sign-in
// paths. The header has to match exactly, including the Bearer prefix.
Reply whoami_or_refuse(const SeenRequest& r, const std::string& token) {
  const std::string* auth = r.header("authorization");
  if (auth && *auth == "Bearer " + token) return Reply{200, "OK", {}, whoami_body("ada")};
  return api_error(401, "unauthorized", "bad token");
}

// With a token given there is no browser step: one whoami request is the whole exchange, and the
// prompt is never called.
TEST_F(Home, LoginWithATokenVerifiesItAndRecordsTheServer) {
  HttpServer server([](const SeenRequest& r) { return whoami_or_refuse(r, "T1"); });
  ctx::Ctx c = context();
  account::LoginOptions o;
  o.token = "T1";
  o.make_default = true;
  bool prompted = false;
  auto r = account::login(c, server.base() + "/", o, [&](const account::LoginPrompt&) { prompted = true; });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(prompted);
  // The login was given the address with a slash at the end, and the result has none. The same
  // form is used as the key in both files, so later lookups find it.
  EXPECT_EQ(r->server, server.base());
  EXPECT_EQ(r->who.user.name, "ada");
  EXPECT_EQ(r->token_store, "file");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /api/v1/whoami");

  // Compared as exact text, so a change in layout or key order shows up. The token is stored here
  // and not in config.json, which only notes the kind of store.
  EXPECT_EQ(read(home() / "credentials.json"), fmt::format("{{\n  \"{}\": \"T1\"\n}}", server.base()));
  // Only the owner may read the token file or enter its directory, whatever umask the test runs
  // under.
  EXPECT_EQ(mode_of(home() / "credentials.json"), 0600u);
  EXPECT_EQ(mode_of(home()), 0700u);
  EXPECT_EQ(read(home() / "config.json"),
            fmt::format("{{\n  \"default_server\": \"{0}\",\n  \"servers\": {{\n    \"{0}\": {{\n"
                        "      \"user\": \"ada\",\n      \"ca_cert\": null,\n      \"token_store\": \"file\"\n"
                        "    }}\n  }},\n  \"persona\": null\n}}",
                        server.base()));

  // The stored token reaches the client the context builds.
  ctx::Ctx again = context();
  EXPECT_EQ(*ctx::server_user(again), "ada");
  // An explicitly chosen server takes precedence over the default. This one was never logged in
  // to, so the error's hint names it and not the server that does have an entry.
  again.server = "https://elsewhere";
  EXPECT_EQ(ctx::server_user(again).error().user_error()->hint, "run `trov login https://elsewhere`");
  again.server.reset();
  auto client = ctx::client_for(again, server.base());
  ASSERT_TRUE(client);
  EXPECT_TRUE((*client)->get("/whoami"));
  EXPECT_EQ(*server.requests().back().header("authorization"), "Bearer T1");
}

// The token is checked before anything is written. If the order were turned round, a mistyped
// token would leave both files behind for a server that refuses it.
TEST_F(Home, RefusedTokenStoresNothing) {
  HttpServer server([](const SeenRequest& r) { return whoami_or_refuse(r, "good"); });
  ctx::Ctx c = context();
  account::LoginOptions o;
  o.token = "bad";
  auto r = account::login(c, server.base(), o, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().user_error()->code, "unauthorized");
  EXPECT_FALSE(fs::exists(home() / "credentials.json"));
  EXPECT_FALSE(fs::exists(home() / "config.json"));
}

// Neither login asks to be the default, yet the first server becomes it because there was none,
// and the second does not replace it. Logging out without a name picks the default and hands the
// role to the server that is left.
TEST_F(Home, LogoutMovesTheDefaultAndForgetsTheToken) {
  HttpServer a([](const SeenRequest& r) { return whoami_or_refuse(r, "A"); });
  HttpServer b([](const SeenRequest& r) { return whoami_or_refuse(r, "B"); });
  ctx::Ctx c = context();
  account::LoginOptions o;
  o.token = "A";
  ASSERT_TRUE(account::login(c, a.base(), o, {}));
  o.token = "B";
  ASSERT_TRUE(account::login(c, b.base(), o, {}));  // not made the default
  EXPECT_EQ(c.config.default_server, a.base());
  auto creds = credentials::read(home() / "credentials.json");
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->size(), 2u);

  auto out = account::logout(c, std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, a.base());
  EXPECT_EQ(c.config.default_server, b.base());
  // Only the token of the first server goes; the login on the other one stays usable.
  EXPECT_EQ(credentials::read(home() / "credentials.json")->count(a.base()), 0u);

  // A second logout from the same server is an error and does not silently succeed, so a mistyped
  // address is noticed.
  auto again = account::logout(c, a.base());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().user_error()->message, fmt::format("not logged in to {}", a.base()));
  EXPECT_EQ(again.error().user_error()->hint, "see `trov whoami`");

  ASSERT_TRUE(account::logout(c, b.base()));
  EXPECT_FALSE(c.config.default_server);
  // The file stays as an empty object after the last token is removed. With no default left, a
  // logout without a name has nothing to pick and fails.
  EXPECT_EQ(read(home() / "credentials.json"), "{}");
  auto none = account::logout(c, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().user_error()->message, "not logged in to any server");
}

TEST_F(Home, DeviceSignInPollsUntilApproved) {
  int polls = 0;
  HttpServer server([&](const SeenRequest& r) {
    if (r.target == "/api/v1/auth/config") return Reply{200, "OK", {}, R"({"oidc":null,"web_login":true})"};
    // The lifetime is the largest unsigned 64-bit number. Adding it unchecked to the clock would
    // overflow and could end the sign-in before the first poll.
    if (r.target == "/api/v1/auth/device")
      return Reply{200, "OK", {},
                   R"({"user_code":"ABCD","verify_url":"http://x/approve","poll":"p1","interval":0,)"
                   R"("expires_in":18446744073709551615})"};
    if (r.target == "/api/v1/auth/device/poll") {
      EXPECT_EQ(r.body, R"({"poll":"p1"})");
      // Two answers are pending and the third brings the token. The three recorded waits show that
      // the client waits before each poll, also before the first.
      return ++polls < 3 ? Reply{200, "OK", {}, R"({"status":"pending"})"}
                         : Reply{200, "OK", {}, R"({"status":"approved","token":"DEV"})"};
    }
    // The token from the poll is checked with whoami like one typed by hand, so the handler has to
    // accept DEV here for the login to succeed.
    return whoami_or_refuse(r, "DEV");
  });
  ctx::Ctx c = context();
  std::vector<account::LoginPrompt> prompts;
  auto r = account::login(c, server.base(), {}, [&](const account::LoginPrompt& p) { prompts.push_back(p); });
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].kind, account::LoginPrompt::Kind::Server);
  EXPECT_EQ(prompts[0].code, "ABCD");
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{1, 1, 1}));  // interval 0 polls once a second
}

// The server asks for a billion seconds both between polls and in all. The client cuts both down,
// so a server cannot keep the command waiting without end.
TEST_F(Home, DeviceSignInBoundsTheServersWaits) {
  HttpServer server([](const SeenRequest& r) {
    if (r.target == "/api/v1/auth/config") return Reply{200, "OK", {}, R"({"web_login":true})"};
    if (r.target == "/api/v1/auth/device")
      return Reply{200, "OK", {},
                   R"({"user_code":"C","verify_url":"u","poll":"p","interval":1000000000,"expires_in":1000000000})"};
    return Reply{200, "OK", {}, R"({"status":"pending"})"};
  });
  ctx::Ctx c = context();
  auto r = account::login(c, server.base(), {}, [](const account::LoginPrompt&) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().user_error()->message, "the sign-in request expired");
  // Five minutes between polls at most, and a day in all.
  ASSERT_FALSE(sleeps_.empty());
  EXPECT_EQ(sleeps_.front(), 300);
  // 86400 / 300 is 288 waits, after which the clock stands exactly at the limit. That still counts
  // as in time, so one more wait follows and the total is 289.
  EXPECT_EQ(sleeps_.size(), 86400u / 300u + 1);
}

// Each status leads to an error with its own text, and an approval without a token is one of them.
// An unknown status ends with the same message as an expired request.
TEST_F(Home, DeviceSignInEndings) {
  struct Case {
    std::string status;
    std::string message;
  };
  // The pending case runs out by the clock: with an interval of 4 and a lifetime of 10, the waits
  // end at 4, 8 and 12 seconds, and 12 is past the end.
  for (const auto& k : std::vector<Case>{{R"({"status":"denied"})", "the sign-in request was denied"},
                                         {R"({"status":"expired"})", "the sign-in request expired"},
                                         {R"({"status":"what"})", "the sign-in request expired"},
                                         {R"({"status":"approved"})", "the server approved the request but sent no token"},
                                         {R"({"status":"pending"})", "the sign-in request expired"}}) {
    HttpServer server([&](const SeenRequest& r) {
      if (r.target == "/api/v1/auth/config") return Reply{200, "OK", {}, R"({"web_login":true})"};
      if (r.target == "/api/v1/auth/device")
        return Reply{200, "OK", {},
                     R"({"user_code":"C","verify_url":"u","poll":"p","interval":4,"expires_in":10})"};
      return Reply{200, "OK", {}, k.status};
    });
    ctx::Ctx c = context();
    auto r = account::login(c, server.base(), {}, [](const account::LoginPrompt&) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().user_error()->message, k.message) << k.status;
  }
  HttpServer closed([](const SeenRequest&) { return Reply{200, "OK", {}, R"({"web_login":false})"}; });
  ctx::Ctx c = context();
  // No prompt is passed, because the login has to fail before there is a code to show. The server
  // offers neither single sign-on nor web login, so the hint points to the token option.
  auto r = account::login(c, closed.base(), {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().user_error()->message, "this server cannot sign a CLI in through the browser");
  EXPECT_EQ(r.error().user_error()->hint,
            fmt::format("ask an admin for a token, then `trov login {} --token <token>`", closed.base()));
}

// Three parties take part: the client asks the server for the issuer, gets an ID token from the
// provider, and trades it at the server for a token of its own. Both web_login and oidc are
// offered here, and the provider is the one used.
TEST_F(Home, SingleSignOnThroughALoopbackProvider) {
  int token_requests = 0;
  std::string base;  // the provider's, set once it listens
  HttpServer provider([&](const SeenRequest& r) {
    // The issuer below ends in a slash, and this path has a single one, so the client must not
    // double it when it builds the discovery address.
    if (r.target == "/idp/.well-known/openid-configuration")
      return Reply{200, "OK", {},
                   fmt::format(R"({{"device_authorization_endpoint":"{0}/idp/device","token_endpoint":"{0}/idp/token"}})",
                               base)};
    if (r.target == "/idp/device") {
      EXPECT_EQ(r.body, "client_id=cli&scope=openid%20email%20profile");
      return Reply{200, "OK", {},
                   R"({"device_code":"dc","user_code":"UC","verification_uri":"https://idp/v",)"
                   R"("verification_uri_complete":"https://idp/v?c=UC"})"};
    }
    // Whatever is not discovery or the device request counts as a token request, and the body
    // check then catches a call to a wrong address.
    ++token_requests;
    EXPECT_EQ(r.body,
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=dc&client_id=cli");
    // The four answers test the polling rules in turn: slow_down lengthens the interval,
    // authorization_pending keeps it, a success without an ID token counts as not ready, and an ID
    // token is taken even with an error beside it.
    if (token_requests == 1) return Reply{400, "X", {}, R"({"error":"slow_down"})"};
    if (token_requests == 2) return Reply{400, "X", {}, R"({"error":"authorization_pending"})"};
    if (token_requests == 3) return Reply{200, "OK", {}, R"({})"};
    return Reply{200, "OK", {}, R"({"id_token":"IDT","error":"authorization_pending"})"};
  });
  base = provider.base();
  // The server's handler reads this variable by reference on each request, so changing it later in
  // the test changes what the next login is told.
  std::string issuer = base + "/idp/";
  HttpServer server([&](const SeenRequest& r) {
    if (r.target == "/api/v1/auth/config")
      return Reply{200, "OK", {},
                   fmt::format(R"({{"oidc":{{"issuer":"{}","client_id":"cli"}},"web_login":true}})", issuer)};
    if (r.target == "/api/v1/auth/oidc") {
      EXPECT_EQ(r.body, R"({"id_token":"IDT","label":"login from box"})");
      return Reply{200, "OK", {},
                   R"({"user":{"name":"ada","admin":false,"created_at":"t","email":null,"disabled":false,)"
                   R"("avatar_url":null,"uploaded_bytes":0},"token":"SSO"})"};
    }
    return whoami_or_refuse(r, "SSO");
  });
  ctx::Ctx c = context();
  account::LoginOptions o;
  o.label = "login from box";
  std::vector<account::LoginPrompt> prompts;
  auto r = account::login(c, server.base(), o, [&](const account::LoginPrompt& p) { prompts.push_back(p); });
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].kind, account::LoginPrompt::Kind::Provider);
  // The provider sends a short address and one with the code filled in. The complete one is shown,
  // and the code is still passed along for the user to compare.
  EXPECT_EQ(prompts[0].url, "https://idp/v?c=UC");
  EXPECT_EQ(prompts[0].code, "UC");
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{5, 10, 10, 10}));  // no interval: 5 s, then slow_down adds 5
  // What is stored is the server's own token. The provider's ID token serves just for the
  // exchange.
  EXPECT_EQ(credentials::read(home() / "credentials.json")->at(server.base()), "SSO");

  // A plain-http provider elsewhere than this machine is refused before it is asked.
  issuer = "http://10.1.2.3/idp";
  // Comparing the count before and after shows that the refusal comes first: the provider gets no
  // further request. The earlier part of the test worked over http because that provider listens
  // on loopback.
  size_t asked = provider.requests().size();
  auto refused = account::login(c, server.base(), o, [](const account::LoginPrompt&) {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("does not use https"), std::string::npos) << refused.error().display();
  EXPECT_EQ(provider.requests().size(), asked);
}

TEST_F(Home, AccountRequestsGoToTheCommandServer) {
  HttpServer server([](const SeenRequest& r) {
    if (r.target == "/api/v1/personas") return Reply{200, "OK", {}, R"([{"name":"bot","created_at":"t"}])"};
    return Reply{200, "OK", {}, "{}"};
  });
  ctx::Ctx c = context();
  auto none = account::list_personas(c);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().user_error()->message, "not logged in to any server");
  EXPECT_TRUE(server.requests().empty());
  c.server = server.base();
  auto personas = account::list_personas(c);
  ASSERT_TRUE(personas) << personas.error().display();
  EXPECT_EQ(personas->at(0).name, "bot");
  ASSERT_TRUE(account::revoke_token(c, 42));
  EXPECT_EQ(server.requests().back().method + " " + server.requests().back().target, "DELETE /api/v1/tokens/42");
  // A name of 65 characters is refused, and the next check shows that the refusal left no config
  // file behind.
  EXPECT_FALSE(account::use_persona(c, std::string(65, 'a')));
  EXPECT_FALSE(fs::exists(home() / "config.json"));
  ASSERT_TRUE(account::use_persona(c, "bot"));
  // Read through a new context, which proves that the persona was saved to disk and not just set
  // in memory.
  EXPECT_EQ(context().config.persona, "bot");
}

TEST(LocalUrl, OnlyLoopbackLiteralsAndLocalhost) {
  for (const char* yes : {"http://localhost:7878", "http://127.0.0.2/", "http://[::1]:7878", "http://127.0.0.1",
                          "http://LOCALHOST", "http://u@127.0.0.1:1/x", "http://[::ffff:127.0.0.1]:8"})
    EXPECT_TRUE(account::is_local_url(yes)) << yes;
  for (const char* no : {"http://[fe80::1]:7878", "http://10.0.0.5", "http://localhost2:7878",
                         "http://127.0.0.1.evil.example", "http://127.evil.example/", "http://[::2]", "http://",
                         "https://localhost", "http://http://localhost", "http://[::1]evil", "http://127.1"})
    EXPECT_FALSE(account::is_local_url(no)) << no;
}

TEST(ServerUrl, Normalised) {
  for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{
           {"host:7878", "https://host:7878"}, {"  http://h//  ", "http://h"}, {"HTTPS://h", "https://HTTPS://h"},
           {"", "https://"}, {"https://h/", "https://h"}})
    EXPECT_EQ(ctx::normalize_server_url(in), out) << in;
}

TEST_F(Home, SettingsByName) {
  ctx::Ctx c = context();
  // Names are matched with their case, so Server is unknown although server exists. The hint lists
  // the names that do work.
  auto bad = config::get_setting(c.config, "Server");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().user_error()->message, "there is no setting named Server");
  EXPECT_EQ(bad.error().user_error()->hint, "the settings are `server`, `persona`, `signing.key`");
  ASSERT_TRUE(config::set_setting(c.config, "server", std::string("h:1/")));
  EXPECT_EQ(*config::get_setting(c.config, "server"), "https://h:1");
  // A refused value leaves the setting as it was, here unset.
  EXPECT_FALSE(config::set_setting(c.config, "persona", std::string("-x")));
  EXPECT_FALSE(c.config.persona);
  ctx::Config loose;
  // A config made by hand does not know its directory, so saving reports an error instead of
  // choosing a place by itself.
  EXPECT_EQ(config::save(loose).error().display(), "this config was not loaded from a directory");
  ASSERT_TRUE(config::save(c.config));
  // Setting a default server does not log in to it, so servers stays empty.
  EXPECT_EQ(read(home() / "config.json"),
            "{\n  \"default_server\": \"https://h:1\",\n  \"servers\": {},\n  \"persona\": null\n}");
}

TEST_F(Home, FileStoreKeepsUrlOrderAndDeletingCreatesTheFile) {
  tokens::FileTokenStore store(home() / "credentials.json");
  ctx::ServerEntry entry{"u", std::nullopt, "keychain"};
  // Nothing is stored yet. Deleting still succeeds and writes an empty object.
  ASSERT_TRUE(store.del("https://a", entry));
  EXPECT_EQ(read(home() / "credentials.json"), "{}");
  ASSERT_TRUE(store.set("https://b", "2"));
  ASSERT_TRUE(store.set("https://a", "1"));
  // b was stored before a, yet a comes first: the file is sorted by address, so its text does not
  // depend on the order of the logins.
  EXPECT_EQ(read(home() / "credentials.json"), "{\n  \"https://a\": \"1\",\n  \"https://b\": \"2\"\n}");
  EXPECT_EQ(*store.get("https://a", entry), "1");  // the entry is not consulted
  // Leaves broken JSON in place of the tokens. The stream is a temporary and closes at the end of
  // the statement, so the text is on disk before the next read.
  std::ofstream(home() / "credentials.json") << "{";
  EXPECT_FALSE(store.get("https://a", entry));
  // Writing has to fail as well. Starting over with an empty list would throw away the tokens that
  // are still in the damaged file.
  EXPECT_FALSE(store.set("https://a", "x"));
}

// The server's entry decides where to look. A token saved in the file before keeps working when
// the keychain store is in use, because its entry says file.
TEST_F(Home, KeychainStoreReadsFileEntriesFromTheFile) {
  tokens::KeychainTokenStore store(home() / "credentials.json");
  tokens::FileTokenStore file(home() / "credentials.json");
  ASSERT_TRUE(file.set("https://a", "1"));
  EXPECT_EQ(*store.get("https://a", ctx::ServerEntry{"u", std::nullopt, "file"}), "1");
}

// The Secret Service test runs in a session bus of its own with a fresh
// gnome-keyring: the outer test starts it and runs the inner one there.
TEST_F(Home, KeychainStoreUsesTheSecretService) {
  // Set only by the command further down, so this branch runs in the child process, with a keyring
  // that starts out empty.
  if (getenv("TROV_KEYCHAIN_INNER")) {
    tokens::KeychainTokenStore store(home() / "credentials.json");
    ctx::ServerEntry entry{"u", std::nullopt, "keychain"};
    auto set = store.set("https://k.example", "SECRET");
    ASSERT_TRUE(set) << set.error().display();
    EXPECT_EQ(set->store, "keychain");
    EXPECT_FALSE(set->notice);
    // With the keychain at work, no copy of the token may end up in the file.
    EXPECT_FALSE(fs::exists(home() / "credentials.json"));
    EXPECT_EQ(*store.get("https://k.example", entry), "SECRET");
    ASSERT_TRUE(store.del("https://k.example", entry));
    EXPECT_EQ(*store.get("https://k.example", entry), std::nullopt);
    ASSERT_TRUE(store.del("https://k.example", entry));  // never fails
    return;
  }
  if (std::system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null") != 0)
    GTEST_SKIP() << "no dbus-run-session or gnome-keyring-daemon";
  // The path of the running test binary, which the child starts again with a filter for this one
  // test.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string cmd = fmt::format(
      "TROV_KEYCHAIN_INNER=1 dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock "
      "--components=secrets >/dev/null 2>&1; exec \"{}\" --gtest_filter=Home.KeychainStoreUsesTheSecretService' "
      ">{}/inner.log 2>&1",
      self, dir_.string());
  // The shell opens inner.log in this directory before the child starts, and SetUp only removes
  // the directory, so it has to be made here.
  fs::create_directories(dir_);
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << read(dir_ / "inner.log");

  // Without a session bus the token goes to the file, with the reason.
  std::string saved = getenv("DBUS_SESSION_BUS_ADDRESS") ? getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  tokens::KeychainTokenStore store(home() / "credentials.json");
  auto set = store.set("https://k.example", "T");
  // The bus address is put back before the first assertion, since a failed ASSERT leaves the
  // function and later tests in the process would run without it.
  if (!saved.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->store, "file");
  // An assertion and not an expectation, because the two checks below read the notice. It has to
  // tell the user both why the keychain was not used and where the token went instead.
  ASSERT_TRUE(set->notice);
  EXPECT_TRUE(set->notice->starts_with("keychain unavailable (")) << *set->notice;
  EXPECT_TRUE(set->notice->ends_with(fmt::format("); storing the token in {}", (home() / "credentials.json").string())));
}

TEST_F(Home, TokenOverrideAndMissingTokens) {
  HttpServer server([](const SeenRequest&) { return Reply{200, "OK", {}, "{}"}; });
  ctx::Ctx c = context();
  // An entry without a stored token, as when the credentials file was deleted. The request is
  // still sent, just without an authorization header.
  c.config.servers[server.base()] = ctx::ServerEntry{"u", std::nullopt, "file"};
  ASSERT_TRUE((*ctx::client_for(c, server.base()))->get("/x"));
  EXPECT_EQ(server.requests().back().header("authorization"), nullptr);  // entry without a stored token
  // The override is used without a look at the store, so it also works for a server that has no
  // stored token.
  c.client.token_override = "OVR";
  ASSERT_TRUE((*ctx::client_for(c, server.base()))->get("/x"));
  EXPECT_EQ(*server.requests().back().header("authorization"), "Bearer OVR");
}

}  // namespace
}  // namespace trov
