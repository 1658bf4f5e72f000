#pragma once

// Signing in and out: a token (given, or from a browser sign-in through the
// server's device sign-in or an identity provider's device flow) verified
// with GET /whoami, kept in the token store and recorded in config.json.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/local_url.h"
#include "api/identity.h"
#include "api/identity_bodies.h"
#include "lib/ctx.h"
#include "lib/error.h"

namespace trov::client {
class HttpClient;
}

namespace trov::account {

struct LoginOptions {
  std::string client;  // who signs in, shown on the server's approval page
  std::string label;   // label of a token issued through single sign-on
  std::optional<std::string> token;
  std::optional<std::filesystem::path> ca_cert;
  bool make_default = false;
};

struct LoginPrompt {
  enum class Kind { Server, Provider };
  Kind kind = Kind::Server;
  std::string url;
  std::string code;
};
using Prompt = std::function<void(const LoginPrompt&)>;

struct LoginResult {
  api::WhoAmI who;
  std::string server;
  std::string token_store;
  std::optional<std::string> warning;
};

// The waits of a browser sign-in, replaceable by tests.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::seconds)> sleep;
};
Clock& clock();

// Bounds on what a server or provider says about polling: an interval of
// at least 1 s and at most 5 min; a code that lives at most one day.
inline constexpr uint64_t kMinInterval = 1;
inline constexpr uint64_t kMaxInterval = 300;
inline constexpr uint64_t kMaxExpiresIn = 86400;

client::Result<LoginResult> login(ctx::Ctx& ctx, std::string_view server, const LoginOptions& options,
                                  const Prompt& prompt);
// The URL signed out of.
client::Result<std::string> logout(ctx::Ctx& ctx, std::optional<std::string_view> server);
// The servers signed in to, by URL.
std::vector<std::pair<std::string, ctx::ServerEntry>> servers(const ctx::Ctx& ctx);

// Whether an http:// address names this machine (core/local_url.h).
using trov::is_local_url;

// GET /whoami on the command's server; the answer and the server's URL.
client::Result<std::pair<api::WhoAmI, std::string>> whoami(const ctx::Ctx& ctx);

// The account's requests on the command's server (ctx::client).
client::Result<std::vector<api::PersonaInfo>> list_personas(const ctx::Ctx& ctx);
client::Result<api::PersonaInfo> create_persona(const ctx::Ctx& ctx, std::string_view name);
// Makes the name the configured persona (checked by the name rule); no request.
client::Result<void> use_persona(ctx::Ctx& ctx, std::string_view name);
client::Result<std::vector<api::TokenInfo>> list_tokens(const ctx::Ctx& ctx);
client::Result<api::IssuedToken> create_token(const ctx::Ctx& ctx, const api::CreateToken& body);
// DELETE /tokens/{id}
client::Result<json::Value> revoke_token(const ctx::Ctx& ctx, int64_t id);

// Changes one setting of config.json and saves it; the setting's shown value
// afterwards. A signing.key value must pass automation::check_signing_key
// and is kept as the checked file's absolute path; clearing it asks nothing.
client::Result<std::optional<std::string>> set_config(ctx::Ctx& ctx, std::string_view name,
                                                      std::optional<std::string> value);

// The identity provider's device flow; the server's token for the ID token.
client::Result<std::string> single_sign_on(client::HttpClient& server_client, std::string_view url,
                                           const LoginOptions& options, const Prompt& prompt);

}  // namespace trov::account
