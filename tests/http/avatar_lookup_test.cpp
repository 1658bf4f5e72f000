// Avatar lookups against a stand-in for GitHub, the X API and the avatar
// proxy on loopback: download limits and reasons, the redirect rule, the
// GitHub and X lookups and their failure texts.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include "server/avatar/lookup.h"
#include "tests/http/http_server.h"

namespace trov::avatar {
namespace {

using test::HttpServer;
using test::Reply;
using test::SeenRequest;

// Sources that all point at the stand-in, over plain http on loopback.
AvatarSources local(const HttpServer& s, bool proxy = true) {
  AvatarSources src;
  src.github_base = s.base();
  // The path prefixes let a single handler tell which service was asked.
  src.x_api_base = s.base() + "/xapi";
  if (proxy) src.x_proxy = s.base() + "/proxy";
  // Hosts are listed without a port, since the server's port is known only at run time.
  src.plain_http_hosts = {"127.0.0.1"};
  return src;
}

// Makes a new client for each call and hands back the raw outcome, so tests can look at kind,
// bytes and reason. Without a key, no authorization is asked for.
DownloadOutcome download(const AvatarSources& src, const std::string& url,
                         const std::optional<std::string>& key = std::nullopt) {
  auto client = import_client(src);
  EXPECT_TRUE(client);
  return download_picture(src, **client, url, key);
}

Reply redirect(const std::string& to) { return Reply{302, "Found", {{"Location", to}}, ""}; }

TEST(AvatarDownload, LimitsAndReasons) {
  HttpServer s([](const SeenRequest& r) -> Reply {
    // A picture of exactly the limit is accepted; the cases below with one byte more are refused.
    if (r.target == "/exact") return Reply{200, "OK", {}, std::string(kDownloadLimit, 'p')};
    // Declared too large, with no body at all: reading it would break off.
    if (r.target == "/declared") {
      Reply big{200, "OK", {}, ""};
      big.declared_length = kDownloadLimit + 1;
      return big;
    }
    if (r.target == "/streamed") {
      // No length is announced here, so the limit can only be noticed while the body is being
      // read.
      Reply big{200, "OK", {}, std::string(kDownloadLimit + 1, 'p')};
      big.no_length = true;
      return big;
    }
    if (r.target == "/short") {
      // Three bytes of an announced 100: a cut-off body must be an error and not a small picture.
      Reply cut{200, "OK", {}, "abc"};
      cut.declared_length = 100;
      return cut;
    }
    if (r.target == "/gone") return Reply{410, "Gone", {}, "x"};
    if (r.target == "/busy") return Reply{503, "Service Unavailable", {}, ""};
    // The reason text comes from the status number and not from the server's own phrase:
    // "Whatever" does not show up in the expected message.
    if (r.target == "/odd") return Reply{599, "Whatever", {}, ""};
    return Reply{404, "Not Found", {}, ""};
  });
  AvatarSources src = local(s);
  DownloadOutcome exact = download(src, s.base() + "/exact");
  EXPECT_EQ(exact.kind, DownloadOutcome::Picture);
  EXPECT_EQ(exact.bytes.size(), kDownloadLimit);

  struct Case {
    const char* path;
    const char* reason;
  } cases[] = {
      {"/declared", "its picture is too large"},
      {"/streamed", "its picture is too large"},
      {"/short", "the download broke off"},
      {"/busy", "it answered 503 Service Unavailable"},
      {"/odd", "it answered 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    DownloadOutcome got = download(src, s.base() + c.path);
    EXPECT_EQ(got.kind, DownloadOutcome::Failed) << c.path;
    EXPECT_EQ(got.reason, c.reason) << c.path;
  }
  // 410 and 404 both count as Gone, which the lookups report as an unknown user; other bad answers
  // are Failed and carry a reason.
  EXPECT_EQ(download(src, s.base() + "/gone").kind, DownloadOutcome::Gone);
  EXPECT_EQ(download(src, s.base() + "/missing").kind, DownloadOutcome::Gone);

  // Nothing listens here.
  DownloadOutcome closed = download(src, "http://127.0.0.1:1/x.png");
  EXPECT_EQ(closed.reason, "it could not be reached");
}

TEST(AvatarDownload, SlowAnswerTimesOut) {
  HttpServer s([](const SeenRequest&) {
    Reply slow{200, "OK", {}, "x"};
    // The delay has to stay longer than the client's time limit. If that limit is raised to 13
    // seconds or more, this number must grow with it.
    slow.delay_ms = 13000;
    return slow;
  });
  EXPECT_EQ(download(local(s), s.base() + "/slow").reason, "it took too long to answer");
}

TEST(AvatarDownload, PlainHttpOnlyToAConfiguredLoopbackHost) {
  HttpServer s([](const SeenRequest&) { return Reply{200, "OK", {}, "pic"}; });
  AvatarSources src = local(s);
  // With the list empty even the loopback address is refused over http; being loopback is not
  // enough by itself.
  src.plain_http_hosts.clear();
  EXPECT_EQ(download(src, s.base() + "/a.png").reason, "it is not served over https");
  EXPECT_EQ(download(local(s), "http://example.com/a.png").reason, "it is not served over https");
  // Both refusals happened before anything was sent.
  EXPECT_TRUE(s.requests().empty());
  EXPECT_EQ(download(local(s), s.base() + "/a.png").bytes, "pic");
}

TEST(AvatarDownload, RedirectsAreCountedAndEachTargetChecked) {
  HttpServer s([&](const SeenRequest& r) -> Reply {
    // /hop/N redirects to /hop/N-1; /hop/0 is the picture.
    if (r.target.starts_with("/hop/")) {
      // "/hop/" is five characters long, so the number starts at offset 5.
      int n = std::atoi(r.target.c_str() + 5);
      if (n == 0) return Reply{200, "OK", {}, "pic"};
      return redirect(fmt::format("/hop/{}", n - 1));
    }
    // This is a host pictures may come from, so the refusal can only be due to the plain http
    // scheme.
    if (r.target == "/to-plain-picture-host") return redirect("http://avatars.githubusercontent.com/u/1");
    if (r.target == "/elsewhere") return redirect("https://example.com/a.png");
    return Reply{404, "Not Found", {}, ""};
  });
  AvatarSources src = local(s);
  // Three redirects are followed: /hop/3, 2, 1 and then the picture at 0. Starting from /hop/4 the
  // three are used up on reaching /hop/1, so its 302 becomes the final answer.
  EXPECT_EQ(download(src, s.base() + "/hop/3").bytes, "pic");
  DownloadOutcome four = download(src, s.base() + "/hop/4");
  EXPECT_EQ(four.reason, "it answered 302 Found");
  // A known picture host over plain http is not followed.
  EXPECT_EQ(download(src, s.base() + "/to-plain-picture-host").reason, "it is not served over https");
  // A host that is neither a picture host nor a base: the redirect is the answer.
  EXPECT_EQ(download(src, s.base() + "/elsewhere").reason, "it answered 302 Found");
}

TEST(AvatarDownload, ProxyKeyStaysWithItsHost) {
  // Served on one port under two names: 127.0.0.1 (the GitHub base) and
  // localhost (the proxy), both allowed over plain http.
  std::string other;
  // The handler holds other by reference because the port is known only once the server runs; it
  // is filled in before the first request.
  HttpServer s([&](const SeenRequest& r) -> Reply {
    if (r.target == "/proxy/ann?fallback=false") return redirect(other + "/pic");
    return Reply{200, "OK", {}, "pic"};
  });
  other = fmt::format("http://localhost:{}", s.port());
  AvatarSources src = local(s);
  src.x_proxy = s.base() + "/proxy";
  src.github_base = other;
  src.plain_http_hosts = {"127.0.0.1", "localhost"};
  DownloadOutcome got = download(src, s.base() + "/proxy/ann?fallback=false", std::string("sekrit"));
  EXPECT_EQ(got.bytes, "pic");
  auto seen = s.requests();
  // The first request is the proxy's and carries the key; the second is the redirect target and
  // must not have it.
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_NE(seen[0].header("authorization"), nullptr);
  EXPECT_EQ(*seen[0].header("authorization"), "Bearer sekrit");
  EXPECT_EQ(*seen[0].header("accept"), "image/*");
  EXPECT_EQ(seen[1].header("authorization"), nullptr);
  // The expected text includes a version number, so this line has to change along with it.
  EXPECT_EQ(*seen[0].header("user-agent"), "trov/0.2.8 (avatar import)");
}

TEST(AvatarRedirect, Rule) {
  AvatarSources src;
  src.github_base = "https://github.com";
  src.x_api_base = "https://api.x.com";
  // User part, port, path and a capital letter are all there on purpose: only the host
  // "Proxy.example" takes part in the comparison, with its case kept.
  src.x_proxy = "https://user@Proxy.example:8443/x";
  // followed is the number of redirects already taken, so 2 still allows one more and 3 does not.
  // Picture hosts match whatever their case and need a full domain label:
  // "evilgithubusercontent.com" lacks the dot before the suffix, and
  // "githubusercontent.com.evil.example" merely starts with the name. A relative target is not
  // followed.
  struct Case {
    int followed;
    const char* target;
    bool follow;
  } cases[] = {
      {0, "https://avatars.githubusercontent.com/u/1?v=4", true},
      {2, "https://AVATARS.GitHubUserContent.com/u/1", true},
      {0, "https://github.com/ann.png", true},
      {0, "https://pbs.twimg.com/profile_images/1/a.jpg", true},
      {0, "https://evilgithubusercontent.com/a.png", false},
      {0, "https://githubusercontent.com.evil.example/a.png", false},
      {0, "https://api.x.com/2/users", true},
      {0, "https://Proxy.example/x/ann", true},
      {0, "https://proxy.example/x/ann", false},  // base hosts compare exactly
      {0, "https://example.com/a.png", false},
      {3, "https://avatars.githubusercontent.com/u/1", false},
      {0, "/relative", false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_follow_redirect(src, c.followed, c.target), c.follow) << c.target;
  EXPECT_EQ(base_host("https://user@Proxy.example:8443/x?y#z"), "Proxy.example");
}

TEST(AvatarSettings, FromTheEnvironment) {
  // A null proxy means the variable is unset, and a want of nullopt means the proxy is switched
  // off. "off" counts in any case and with spaces around it, a blank value falls back to the
  // default, and trailing slashes are cut.
  struct Env {
    const char* proxy;
    std::optional<std::string> want;
  } cases[] = {
      {nullptr, std::string(kXProxy)},
      {"OFF", std::nullopt},
      {"  oFf ", std::nullopt},
      {"https://p.example/x//", std::string("https://p.example/x")},
      {"   ", std::string(kXProxy)},
  };
  for (const auto& c : cases) {
    // The environment belongs to the whole process, so each row sets or clears the variable itself
    // and does not inherit the previous row's value.
    if (c.proxy) setenv("TROV_AVATAR_X_PROXY", c.proxy, 1);
    else unsetenv("TROV_AVATAR_X_PROXY");
    EXPECT_EQ(sources_from_env().x_proxy, c.want) << (c.proxy ? c.proxy : "(unset)");
  }
  unsetenv("TROV_AVATAR_X_PROXY");
  AvatarSources fixed = sources_from_env();
  EXPECT_EQ(fixed.github_base, kGithubBase);
  EXPECT_TRUE(fixed.plain_http_hosts.empty());
  // A stand-in base over plain http counts only on loopback.
  setenv("TROV_AVATAR_GITHUB_BASE", "http://10.0.0.1:80", 1);
  setenv("TROV_AVATAR_X_API_BASE", "http://127.0.0.1:9", 1);
  EXPECT_EQ(sources_from_env().plain_http_hosts, std::vector<std::string>{"127.0.0.1"});
  // Cleared again so that later tests in this process do not read these bases.
  unsetenv("TROV_AVATAR_GITHUB_BASE");
  unsetenv("TROV_AVATAR_X_API_BASE");
}

TEST(AvatarNames, GithubAndX) {
  // The same typed text goes through both checks, and nullopt means refused. Both strip spaces and
  // leading @ signs. The lengths sit on the edges: 39 letters pass for GitHub and 40 do not, while
  // 16 are one too many for X. Profile addresses are understood by the X check alone, and there
  // the host has to be in lower case.
  struct Case {
    const char* typed;
    std::optional<std::string> github;
    std::optional<std::string> x;
  } cases[] = {
      {"  @ann-b ", "ann-b", std::nullopt},
      {"@@ann", "ann", "ann"},
      {"a--b", "a--b", std::nullopt},
      {"-ann", std::nullopt, std::nullopt},
      {"ann-", std::nullopt, std::nullopt},
      {"ann_b", std::nullopt, "ann_b"},
      {"", std::nullopt, std::nullopt},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::string(39, 'a'), std::nullopt},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::nullopt, std::nullopt},
      {"https://x.com/ann_b?s=1", std::nullopt, "ann_b"},
      {"twitter.com/ann/status/1", std::nullopt, "ann"},
      {"https://X.com/ann", std::nullopt, std::nullopt},
      {"aaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaa", std::nullopt},
  };
  for (const auto& c : cases) {
    auto g = check_github_name(c.typed);
    // Turns the result into an optional, so a refusal compares equal to nullopt; the error texts
    // are checked after the loop.
    EXPECT_EQ(g ? std::optional<std::string>(*g) : std::nullopt, c.github) << c.typed;
    auto x = check_x_handle(c.typed);
    EXPECT_EQ(x ? std::optional<std::string>(*x) : std::nullopt, c.x) << c.typed;
  }
  auto bad = check_github_name("a_b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_EQ(bad.error().message, "That is not a GitHub user name (letters, digits and hyphens, up to 39).");
  EXPECT_EQ(bad.error().hint, "Use a PNG, JPEG, GIF or WebP picture of up to 5 MB, or pick a placeholder.");
  EXPECT_EQ(check_x_handle("a-b").error().message,
            "That is not an X user name (letters, digits and underscores, up to 15).");
}

TEST(AvatarLookup, Github) {
  HttpServer s([](const SeenRequest& r) -> Reply {
    // Targets are compared whole, so the requested size is part of what is tested.
    if (r.target == "/ann.png?size=256") return Reply{200, "OK", {}, "pic"};
    if (r.target == "/gone.png?size=256") return Reply{410, "Gone", {}, ""};
    return Reply{500, "Internal Server Error", {}, ""};
  });
  AvatarSources src = local(s);
  // Extra slashes at the end of the base must be dropped; otherwise the target would begin with
  // "//" and get the 500 answer.
  src.github_base += "//";
  EXPECT_EQ(fetch_github_picture(src, "ann").value_or(""), "pic");
  auto gone = fetch_github_picture(src, "gone");
  ASSERT_FALSE(gone);
  // A Gone download becomes a 404 about the user, while a failed one becomes a 502 with the
  // download's reason put into the message.
  EXPECT_EQ(gone.error().status, 404);
  EXPECT_EQ(gone.error().message, "GitHub has no user named gone.");
  auto broken = fetch_github_picture(src, "bob");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 502);
  EXPECT_EQ(broken.error().error, "avatar_unavailable");
  EXPECT_EQ(broken.error().message, "Could not get the picture from GitHub: it answered 500 Internal Server Error.");
  EXPECT_EQ(broken.error().hint, "Try again in a moment, upload the picture instead, or pick a placeholder.");
}

TEST(AvatarLookup, X) {
  // What the stand-in answers, per handle, for the X API and the proxy.
  struct Case {
    const char* handle;
    Reply api;
    Reply proxy;
    int status;        // of the lookup's error; 0: it succeeds
    const char* text;  // the picture, or the error message
    bool proxy_asked;
  };
  // BASE is replaced by the server's address when the answer is sent, because the port is not
  // known yet. The API names the "_normal" picture, but the handler only serves "_400x400", so the
  // lookup has to ask for the larger size.
  const std::string profile = R"({"data":{"profile_image_url":"BASE/pics/a_normal.jpg"}})";
  // An API answer of "Not Found Error" settles the matter and the proxy is not asked. A missing
  // picture, an error status or unreadable JSON moves on to the proxy, and its answer then
  // decides: for "busy" the message speaks of the proxy's 500, not the API's 429.
  Case cases[] = {
      {"pic", Reply{200, "OK", {}, profile}, Reply{500, "x", {}, ""}, 0, "from-api", false},
      {"nouser", Reply{200, "OK", {}, R"({"errors":[{"title":"Not Found Error"}]})"}, Reply{200, "OK", {}, "p"}, 404,
       "X has no user named @nouser.", false},
      {"nopic", Reply{200, "OK", {}, R"({"data":{"id":"1"}})"}, Reply{200, "OK", {}, "from-proxy"}, 0, "from-proxy",
       true},
      {"busy", Reply{429, "Too Many Requests", {}, ""}, Reply{500, "Internal Server Error", {}, ""}, 502,
       "Could not get the picture from X: it answered 500 Internal Server Error.", true},
      {"junk", Reply{200, "OK", {}, "{nope"}, Reply{404, "Not Found", {}, ""}, 404, "X has no user named @junk.", true},
  };
  std::string base;
  HttpServer s([&](const SeenRequest& r) -> Reply {
    if (r.target == "/pics/a_400x400.jpg") return Reply{200, "OK", {}, "from-api"};
    for (const auto& c : cases) {
      if (r.target == fmt::format("/xapi/2/users/by/username/{}?user.fields=profile_image_url", c.handle)) {
        // Works on a copy, so the table keeps its placeholder.
        Reply api = c.api;
        auto at = api.body.find("BASE");
        if (at != std::string::npos) api.body.replace(at, 4, base);
        return api;
      }
      if (r.target == fmt::format("/proxy/{}?fallback=false", c.handle)) return c.proxy;
    }
    return Reply{404, "Not Found", {}, ""};
  });
  // Must be set before the first lookup, since the handler reads base by reference.
  base = s.base();
  AvatarSources src = local(s);
  src.x_bearer_token = "bear";
  src.x_proxy_key = "pk";
  for (const auto& c : cases) {
    // The server keeps every request it has seen; this mark limits the checks below to those of
    // the current handle.
    size_t before = s.requests().size();
    auto got = fetch_x_picture(src, c.handle);
    if (c.status == 0) {
      ASSERT_TRUE(got) << c.handle << ": " << got.error().message;
      EXPECT_EQ(*got, c.text) << c.handle;
    } else {
      ASSERT_FALSE(got) << c.handle;
      EXPECT_EQ(got.error().status, c.status) << c.handle;
      EXPECT_EQ(got.error().message, c.text) << c.handle;
    }
    auto seen = s.requests();
    // Each service must get its own key: "pk" goes to the proxy and "bear" to the X API, never the
    // other way round.
    bool proxied = false;
    for (size_t i = before; i < seen.size(); ++i)
      if (seen[i].target.starts_with("/proxy/")) {
        proxied = true;
        EXPECT_EQ(*seen[i].header("authorization"), "Bearer pk");
      } else if (seen[i].target.starts_with("/xapi/")) {
        EXPECT_EQ(*seen[i].header("authorization"), "Bearer bear");
      }
    EXPECT_EQ(proxied, c.proxy_asked) << c.handle;
  }

  // No token and the proxy off: nothing is sent.
  size_t before = s.requests().size();
  AvatarSources none = local(s, false);
  // With neither a token nor a proxy the lookup fails at once, with a message about the server's
  // setup and not about the user.
  auto got = fetch_x_picture(none, "ann");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 502);
  EXPECT_EQ(got.error().message,
            "Could not get the picture from X: no way to look up X pictures is set up on this server.");
  // The API without a picture and no proxy: that is the reason.
  none.x_bearer_token = "bear";
  EXPECT_EQ(fetch_x_picture(none, "nopic").error().message, "Could not get the picture from X: the X API sent no picture.");
  // The one new request is the API call for "nopic"; the lookup for "ann" sent none.
  EXPECT_EQ(s.requests().size(), before + 1);
}

}  // namespace
}  // namespace trov::avatar
