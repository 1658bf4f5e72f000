/*
 * Signs the command line in to and out of servers, and manages personas, tokens and settings. A
 * sign-in takes its token from the options, from an identity provider or from the server's own
 * device flow, tries it against the server, puts it in the token store and then records the server
 * in the config. Both browser flows poll until a deadline and take their time from one shared
 * clock. Functions that change settings edit the config held in the context first and then save
 * it; the others send one request and decode the answer.
 */
#include "lib/account.h"

#include <fmt/format.h>

#include <thread>

#include "core/expected.h"
#include "core/names.h"
#include "lib/config.h"
#include "lib/http_client.h"
#include "lib/local_files.h"
#include "lib/token_store.h"
#include "lib/work/signing.h"
#include "lib/worktree/worktree.h"

namespace trov::account {

namespace fs = std::filesystem;
using client::Error;
using client::Result;

// Hands out a reference to one static object, so replacing its two functions changes the time and
// the waiting of both polling loops. The steady clock keeps deadlines right when the system time
// is changed.
Clock& clock() {
  static Clock c{[] { return std::chrono::steady_clock::now(); },
                 [](std::chrono::seconds s) { std::this_thread::sleep_for(s); }};
  return c;
}

namespace {

// The lifetime comes from the other side, so it is capped before it becomes a signed duration; a
// huge value could otherwise overflow and put the deadline in the past.
std::chrono::steady_clock::time_point deadline_after(uint64_t seconds) {
  return clock().now() + std::chrono::seconds(std::min(seconds, kMaxExpiresIn));
}

// Holds the requested pause within both limits: a 0 becomes kMinInterval rather than a loop
// without pauses, and a huge value cannot stall the sign-in.
std::chrono::seconds bounded_interval(uint64_t seconds) {
  return std::chrono::seconds(std::clamp(seconds, kMinInterval, kMaxInterval));
}

std::string token_hint(std::string_view url) {
  return fmt::format("ask an admin for a token, then `trov login {} --token <token>`", url);
}

// Asks the server for a device login, shows the user the URL and code, then polls until the server
// gives a final status. A request that fails ends the sign-in at once; it is not tried again.
Result<std::string> device_sign_in(client::HttpClient& c, const LoginOptions& options, const Prompt& prompt) {
  auto start = TROV_TRY(c.send_json<api::DeviceLogin>("POST", "/auth/device", api::DeviceLoginStart{options.client}));
  prompt(LoginPrompt{LoginPrompt::Kind::Server, start.verify_url, start.user_code});
  auto deadline = deadline_after(start.expires_in);
  auto interval = bounded_interval(start.interval);
  auto expired = [] { return Error::user("the sign-in request expired", "run the command again"); };
  for (;;) {
    // Tested before the wait, so one last poll may go out after the deadline: with 600 s to live
    // and a 5 s interval, a check at 598 s passes and the poll follows at about 603 s.
    if (clock().now() > deadline) return std::unexpected(expired());
    clock().sleep(interval);
    auto r = TROV_TRY(c.send_json<api::DevicePollResult>("POST", "/auth/device/poll", api::DevicePoll{start.poll}));
    if (r.status == "pending") continue;
    if (r.status == "approved") {
      if (r.token) return std::move(*r.token);
      return std::unexpected(
          Error::user("the server approved the request but sent no token", "run the command again"));
    }
    if (r.status == "denied")
      return std::unexpected(
          Error::user("the sign-in request was denied", "run the command again if that was a mistake"));
    // A status other than the three above is treated as expired, so an unknown one ends the loop.
    return std::unexpected(expired());
  }
}

}  // namespace

// The order matters: the token is proved with /whoami before it is stored, and the config is
// touched only after the store has accepted it. An error before that point leaves the config as it
// was.
Result<LoginResult> login(ctx::Ctx& ctx, std::string_view typed, const LoginOptions& options, const Prompt& prompt) {
  std::string url = ctx::normalize_server_url(typed);
  std::string persona = ctx.persona.value_or("human");
  std::string token;
  if (options.token) {
    token = *options.token;
  } else {
    // There is no token yet, so this client is made without one; a second client with the token is
    // made below.
    auto anon = TROV_TRY(client::HttpClient::make(url, std::nullopt, persona, options.ca_cert));
    auto auth = TROV_TRY(anon->get_json<api::AuthConfig>("/auth/config"));
    // Single sign-on wins when the server offers both ways.
    if (auth.oidc) token = TROV_TRY(single_sign_on(*anon, url, options, prompt));
    else if (auth.web_login) token = TROV_TRY(device_sign_in(*anon, options, prompt));
    else
      return std::unexpected(Error::user("this server cannot sign a CLI in through the browser", token_hint(url)));
  }
  auto verifier = TROV_TRY(client::HttpClient::make(url, token, persona, options.ca_cert));
  api::WhoAmI who = TROV_TRY(verifier->get_json<api::WhoAmI>("/whoami"));
  tokens::Stored stored = TROV_TRY(tokens::store_for(ctx)->set(url, token));
  ctx::ServerEntry entry;
  entry.user = who.user.name;
  entry.token_store = stored.store;
  if (options.ca_cert) {
    std::error_code ec;
    // Stored as an absolute path so that later commands find the certificate from any directory.
    // If it cannot be resolved, the path is kept as typed.
    fs::path canonical = fs::canonical(*options.ca_cert, ec);
    entry.ca_cert = (ec ? *options.ca_cert : canonical).string();
  }
  ctx.config.servers[url] = std::move(entry);
  // The first server signed in to becomes the default even when that was not asked for.
  if (options.make_default || !ctx.config.default_server) ctx.config.default_server = url;
  TROV_TRY(config::save(ctx.config));
  return LoginResult{std::move(who), url, stored.store, stored.notice};
}

// Picks the server from the argument, then the context, then the configured default, and returns
// the URL it signed out of.
Result<std::string> logout(ctx::Ctx& ctx, std::optional<std::string_view> server) {
  std::string url;
  if (server) url = ctx::normalize_server_url(*server);
  else if (ctx.server) url = *ctx.server;
  else if (ctx.config.default_server) url = *ctx.config.default_server;
  else return std::unexpected(ctx::not_logged_in());
  auto it = ctx.config.servers.find(url);
  if (it == ctx.config.servers.end())
    return std::unexpected(Error::user(fmt::format("not logged in to {}", url), "see `trov whoami`"));
  ctx::ServerEntry entry = it->second;
  // The stored token goes first and the config entry after it: if the deletion fails, the entry is
  // still there and the logout can be repeated.
  TROV_TRY(tokens::store_for(ctx)->del(url, entry));
  ctx.config.servers.erase(url);
  // When the default server is removed, the first remaining one takes its place; with none left
  // the default is cleared, so it does not name a missing entry.
  if (ctx.config.default_server == url) {
    if (ctx.config.servers.empty()) ctx.config.default_server.reset();
    else ctx.config.default_server = ctx.config.servers.begin()->first;
  }
  TROV_TRY(config::save(ctx.config));
  return url;
}

std::vector<std::pair<std::string, ctx::ServerEntry>> servers(const ctx::Ctx& ctx) {
  return {ctx.config.servers.begin(), ctx.config.servers.end()};
}

Result<std::pair<api::WhoAmI, std::string>> whoami(const ctx::Ctx& ctx) {
  // Taken before the worktree is opened and held until the function returns, the request included.
  ctx::LockGuard lock = ctx::guard_lock(ctx);
  auto wt = TROV_TRY(ctx::open_worktree(ctx));
  // Outside a worktree wt is empty, and a null pointer tells server_url so.
  std::string server = TROV_TRY(ctx::server_url(ctx, wt ? &*wt : nullptr));
  auto c = TROV_TRY(ctx::client_for(ctx, server));
  auto who = TROV_TRY(client::decode_body<api::WhoAmI>(json::to_string(TROV_TRY(c->get("/whoami")).body)));
  return std::pair{std::move(who), server};
}

namespace {

template <class T>
Result<T> answer_as(const client::Response& r) {
  // The response body is already a parsed value while decode_body reads text, so it is written out
  // again to pass through the same typed decoding.
  return client::decode_body<T>(json::to_string(r.body));
}

}  // namespace

Result<std::vector<api::PersonaInfo>> list_personas(const ctx::Ctx& ctx) {
  auto c = TROV_TRY(ctx::client(ctx));
  return answer_as<std::vector<api::PersonaInfo>>(TROV_TRY(c->get("/personas")));
}

Result<api::PersonaInfo> create_persona(const ctx::Ctx& ctx, std::string_view name) {
  auto c = TROV_TRY(ctx::client(ctx));
  json::Value body = json::to_value(api::CreatePersona{std::string(name)});
  return answer_as<api::PersonaInfo>(TROV_TRY(c->send("POST", "/personas", &body)));
}

Result<void> use_persona(ctx::Ctx& ctx, std::string_view name) {
  // Checks the form of the name before the config changes; the server is not asked whether such a
  // persona exists.
  if (auto ok = check_name("persona", name); !ok) return std::unexpected(Error(ok.error()));
  ctx.config.persona = std::string(name);
  return config::save(ctx.config);
}

Result<std::vector<api::TokenInfo>> list_tokens(const ctx::Ctx& ctx) {
  auto c = TROV_TRY(ctx::client(ctx));
  return answer_as<std::vector<api::TokenInfo>>(TROV_TRY(c->get("/tokens")));
}

Result<api::IssuedToken> create_token(const ctx::Ctx& ctx, const api::CreateToken& body) {
  auto c = TROV_TRY(ctx::client(ctx));
  json::Value v = json::to_value(body);
  return answer_as<api::IssuedToken>(TROV_TRY(c->send("POST", "/tokens", &v)));
}

Result<json::Value> revoke_token(const ctx::Ctx& ctx, int64_t id) {
  auto c = TROV_TRY(ctx::client(ctx));
  json::Value empty = json::Value::object();
  auto r = TROV_TRY(c->send("DELETE", fmt::format("/tokens/{}", id), &empty));
  return std::move(r.body);
}

Result<std::optional<std::string>> set_config(ctx::Ctx& ctx, std::string_view name, std::optional<std::string> value) {
  // A signing key is checked first and replaced by the path the check returns, so that path is
  // what gets saved. Without a value there is no key to check.
  if (name == "signing.key" && value) value = TROV_TRY(automation::check_signing_key(ctx, *value)).path;
  TROV_TRY(config::set_setting(ctx.config, name, value));
  TROV_TRY(config::save(ctx.config));
  // Reads the setting back, so the caller sees what the config now holds rather than what was
  // passed in.
  return config::get_setting(ctx.config, name);
}

// ---------------------------------------------------------------- single sign-on

namespace {

std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += client::encode_component(k);
    out += '=';
    // A slash left in an encoded value is escaped here as well: client_id "a/b" with scope
    // "openid" gives client_id=a%2Fb&scope=openid.
    for (char c : client::encode_component(v)) out += c == '/' ? std::string("%2F") : std::string(1, c);
  }
  return out;
}

// One request to the identity provider: 30 s, no redirects.
struct Provider {
  transport::Transport transport;
  std::expected<transport::Response, transport::TransportError> send(std::string method, std::string url,
                                                           std::optional<std::string> form) {
    transport::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.timeout = std::chrono::seconds(30);
    r.headers.push_back({"accept", "application/json"});
    if (form) {
      r.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
      r.body = *form;
    }
    return transport.send(r);
  }
};

// Turns a transport failure, and an error status if asked, into an HTTP error naming the URL;
// otherwise the body is decoded as T.
template <class T>
Result<T> provider_answer(std::expected<transport::Response, transport::TransportError> r, std::string_view url,
                          bool check_status) {
  if (!r) return std::unexpected(Error::http(fmt::format("error sending request for url ({}): {}", url, r.error().text)));
  if (check_status && r->status >= 400 && r->status <= 599)
    return std::unexpected(
        Error::http(fmt::format("HTTP status {} for url ({})", client::status_text(r->status), url)));
  return client::decode_body<T>(r->body);
}

}  // namespace

// Runs the OAuth device flow against the provider: discovery, device code, prompt, polling for an
// ID token. That token is then exchanged at the server for one of the server's own, which is
// returned.
Result<std::string> single_sign_on(client::HttpClient& server_client, std::string_view url,
                                   const LoginOptions& options, const Prompt& prompt) {
  auto auth = TROV_TRY(server_client.get_json<api::AuthConfig>("/auth/config"));
  if (!auth.oidc) return std::unexpected(Error::user("this server has no single sign-on configured", token_hint(url)));
  std::string issuer = auth.oidc->issuer;
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  // The ID token must come over TLS unless the provider runs on this machine.
  bool https = issuer.starts_with("https://");
  if (!https && !is_local_url(issuer))
    return std::unexpected(Error::user(fmt::format("the identity provider {} does not use https", auth.oidc->issuer),
                                       "ask an admin to configure an https issuer, or for a token"));
  transport::Options o;
  o.user_agent = client::user_agent();
  o.tls = https;
  Provider provider{TROV_TRY(transport::Transport::make(std::move(o)))};

  std::string discovery_url = issuer + "/.well-known/openid-configuration";
  auto discovery = TROV_TRY(
      provider_answer<local_files::Discovery>(provider.send("GET", discovery_url, std::nullopt), discovery_url, true));
  auto [device_endpoint, token_endpoint] = TROV_TRY(local_files::device_endpoints(discovery));
  auto device = TROV_TRY(provider_answer<local_files::DeviceAuth>(
      provider.send("POST", device_endpoint,
                    form_encode({{"client_id", auth.oidc->client_id}, {"scope", "openid email profile"}})),
      device_endpoint, true));
  // The complete URI, when the provider sends one, already carries the user code; otherwise the
  // user opens the plain one and types the code.
  prompt(LoginPrompt{LoginPrompt::Kind::Provider, device.verification_uri_complete.value_or(device.verification_uri),
                     device.user_code});
  auto interval = device.interval ? bounded_interval(*device.interval) : std::chrono::seconds(5);
  auto deadline = deadline_after(device.expires_in.value_or(600));
  std::string id_token;
  for (;;) {
    if (clock().now() > deadline)
      return std::unexpected(Error::user("the sign-in code expired", "run `trov login` again"));
    clock().sleep(interval);
    // The status check is off because OAuth reports a pending sign-in as an HTTP error with a JSON
    // body; the loop needs that body to tell waiting from refusal.
    auto answer = TROV_TRY(provider_answer<local_files::TokenResponse>(
        provider.send("POST", token_endpoint,
                      form_encode({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                   {"device_code", device.device_code},
                                   {"client_id", auth.oidc->client_id}})),
        token_endpoint, false));
    if (answer.id_token) {
      id_token = std::move(*answer.id_token);
      break;
    }
    // An answer with neither a token nor an error counts as still pending, so the deadline is what
    // ends such a wait.
    if (!answer.error || *answer.error == "authorization_pending") continue;
    if (*answer.error == "slow_down") {
      // Each slow_down adds 5 s for the rest of the polling, so 5 becomes 10 and then 15, up to
      // kMaxInterval.
      interval = std::min(interval + std::chrono::seconds(5), std::chrono::seconds(kMaxInterval));
      continue;
    }
    if (*answer.error == "access_denied")
      return std::unexpected(Error::user("sign-in was denied", "run `trov login` again"));
    return std::unexpected(Error::user(fmt::format("sign-in failed: {}", *answer.error), "run `trov login` again"));
  }
  auto issued = TROV_TRY(server_client.send_json<api::IssuedToken>("POST", "/auth/oidc",
                                                                   api::OidcLogin{id_token, std::optional<std::string>(options.label)}));
  return std::move(issued.token);
}

}  // namespace trov::account
