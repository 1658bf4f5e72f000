/*
 * Signs in to and out of servers, shows the current account, and reads or changes settings. The
 * command handlers first build a library context from the CLI context, then leave the work to the
 * account and config libraries and turn the result into text plus a JSON value. Prompts and
 * warnings go to standard error, apart from the returned output.
 */
#include "cli/server/account.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "cli/work/library.h"
#include "core/expected.h"
#include "lib/account.h"
#include "lib/config.h"

namespace trov::cli::cmd_server {

namespace {

// Gives the host name up to its first dot, so "build1.example" becomes "build1"; empty on failure,
// which the callers replace with a fallback. The zeroed buffer with one byte held back keeps the
// name terminated even if it is cut short.
std::string short_host() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string host(buf);
  return host.substr(0, host.find('.'));
}

// Flushes at once so that the sign-in prompt is visible before the wait for approval. The caller
// supplies the newline.
void note(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

// USERNAME is looked up only when USER is absent, so an empty USER still hides it and leaves just
// the host. With user "ann" and host "build1" the result is "ann@build1".
std::string login_client(const parser::Env& env) {
  std::string user;
  if (auto it = env.find("USER"); it != env.end()) user = it->second;
  else if (auto it2 = env.find("USERNAME"); it2 != env.end()) user = it2->second;
  std::string host = short_host();
  if (!user.empty() && !host.empty()) return user + "@" + host;
  if (!user.empty()) return user;
  if (!host.empty()) return host;
  return "trov CLI";
}

CommandResult<CommandOutput> login(const Ctx& c, const commands::Login& command) {
  ctx::Ctx lib = TROV_TRY(cmd_work::library_ctx(c));
  // Without a URL, login only lists the known servers and signs in to nothing. With no servers,
  // the JSON still holds an empty array.
  if (!command.url) {
    std::string out = "## Servers\n\n";
    Json list = Json::array();
    auto all = account::servers(lib);
    if (all.empty()) out += "None yet: `trov login <url>` signs in.\n";
    for (const auto& [url, entry] : all) {
      bool is_default = lib.config.default_server == url;
      out += fmt::format("- {} as {}{}\n", url, entry.user, is_default ? " (default)" : "");
      Json o = Json::object();
      o.set("server", url);
      o.set("user", entry.user);
      o.set("default", is_default);
      list.push(std::move(o));
    }
    Json value = Json::object();
    value.set("servers", std::move(list));
    return CommandOutput{out, std::move(value)};
  }
  account::LoginOptions options;
  options.client = login_client(c.env);
  std::string host = short_host();
  // Unlike the client name, the label leaves out the user: "login from build1", or "login from
  // trov CLI" when the host is unknown.
  options.label = fmt::format("login from {}", host.empty() ? std::string("trov CLI") : host);
  // The option wins over the environment, and an empty variable counts as unset. With neither,
  // options.token stays empty.
  if (command.token) options.token = *command.token;
  else if (auto it = c.env.find("TROV_LOGIN_TOKEN"); it != c.env.end() && !it->second.empty())
    options.token = it->second;
  if (command.ca_cert) options.ca_cert = std::filesystem::path(*command.ca_cert);
  options.make_default = true;
  // Handed to account::login for a sign-in that needs approval in a browser; it only shows the
  // address and code.
  auto prompt = [](const account::LoginPrompt& p) {
    note(fmt::format("Open {} in a browser and check that it shows the code {}.\nWaiting for approval...\n", p.url,
                     p.code));
  };
  auto r = TROV_TRY(account::login(lib, *command.url, options, prompt));
  if (r.warning) note(fmt::format("warning: {}\n", *r.warning));
  std::string out = fmt::format("Logged in to {} as {}.\n", r.server, r.who.user.name);
  // Tests the address the login returned, not the one typed. The sign-in is already done by now,
  // so this warns without undoing it.
  if (r.server.starts_with("http://") && !account::is_local_url(r.server))
    note(fmt::format("warning: {} is plain HTTP: the token and your work cross the network unencrypted\n", r.server));
  Json value = Json::object();
  value.set("server", r.server);
  value.set("user", r.who.user.name);
  value.set("admin", r.who.user.admin);
  value.set("persona", r.who.persona);
  value.set("token_store", r.token_store);
  return CommandOutput{out, std::move(value)};
}

CommandResult<CommandOutput> logout(const Ctx& c, const commands::Logout& command) {
  ctx::Ctx lib = TROV_TRY(cmd_work::library_ctx(c));
  // Left empty when no URL was given, which leaves the choice of server to account::logout. The
  // server it returns is the one named in the message.
  std::optional<std::string_view> url;
  if (command.url) url = *command.url;
  std::string server = TROV_TRY(account::logout(lib, url));
  Json value = Json::object();
  value.set("server", server);
  return CommandOutput{fmt::format("Logged out of {}.\n", server), std::move(value)};
}

CommandResult<CommandOutput> whoami(const Ctx& c) {
  ctx::Ctx lib = TROV_TRY(cmd_work::library_ctx(c));
  auto [who, server] = TROV_TRY(account::whoami(lib));
  Json value = cmd_work::record_json(who);
  value.set("url", server);
  std::string out = fmt::format("{} on {} as persona {}{}.\n", who.user.name, server, who.persona,
                                who.user.admin ? " (server admin)" : "");
  return CommandOutput{out, std::move(value)};
}

CommandResult<CommandOutput> config(const Ctx& c, const commands::ConfigCommand& command) {
  ctx::Ctx lib = TROV_TRY(cmd_work::library_ctx(c));
  // Text output marks an unset value with these words, while the JSON uses null.
  auto shown = [](const std::optional<std::string>& v) { return v ? *v : std::string("(not set)"); };
  if (const auto* g = std::get_if<commands::config::Get>(&command.v)) {
    Json value = Json::object();
    std::string out;
    for (const auto& s : config::settings()) {
      if (g->name && *g->name != s.name) continue;
      auto v = TROV_TRY(config::get_setting(lib.config, s.name));
      value.set(s.name, v ? Json(*v) : Json());
      out += g->name ? shown(v) + "\n" : fmt::format("- `{}` = {}: {}\n", s.name, shown(v), s.description);
    }
    // A known setting always writes a line, even "(not set)", so empty text after a lookup by name
    // means that no setting matched.
    if (g->name && out.empty()) return std::unexpected(CommandError(config::unknown_setting_error(*g->name)));
    return CommandOutput{out, std::move(value)};
  }
  std::string name;
  std::optional<std::string> v;
  if (const auto* s = std::get_if<commands::config::Set>(&command.v)) {
    name = s->name;
    v = s->value;
  } else {
    // Get and Set are ruled out by now, and std::get would throw for anything but Unset. `v` stays
    // empty, which is how set_config is told to clear the setting.
    name = std::get<commands::config::Unset>(command.v).name;
  }
  // The output shows the value set_config returns, not the one typed.
  auto now = TROV_TRY(account::set_config(lib, name, std::move(v)));
  Json value = Json::object();
  value.set(name, now ? Json(*now) : Json());
  return CommandOutput{fmt::format("{} = {}\n", name, shown(now)), std::move(value)};
}

}  // namespace trov::cli::cmd_server
