#include "cli/context.h"

#include <cctype>
#include <cerrno>
#include <system_error>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/expected.h"
#include "core/json.h"
#include "core/names.h"
#include "cli/parser/value_kinds.h"

extern char** environ;

namespace trov::cli {

namespace fs = std::filesystem;

parser::Env process_env() {
  parser::Env env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

namespace {

std::optional<std::string> get(const parser::Env& env, std::string_view name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<fs::path> home_dir(const parser::Env& env) {
  auto home = get(env, "HOME");
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home);
}

ClientEnv client_env(const parser::Env& env) {
  ClientEnv c;
  if (auto home = get(env, "TROV_HOME")) {
    c.config_dir = *home;
    c.data_dir = fs::path(*home) / "data";
  } else {
    auto profile = home_dir(env);
    c.config_dir = (profile ? *profile : fs::path(".")) / ".config" / "trov";
    std::optional<fs::path> app_data;
    if (auto xdg = get(env, "XDG_DATA_HOME"); xdg && !xdg->empty()) app_data = fs::path(*xdg);
    else if (profile) app_data = *profile / ".local" / "share";
    c.data_dir = app_data ? *app_data / "trov" : c.config_dir / "trov";
  }
  if (auto store = get(env, "TROV_TOKEN_STORE"); store && *store == "file") c.token_store = TokenStoreKind::File;
  // A token that is not Unicode text counts as none.
  if (auto token = get(env, "TROV_TOKEN"); token && parser::valid_utf8(*token)) {
    bool blank = true;
    for (unsigned char ch : *token) blank = blank && std::isspace(ch);
    if (!blank) c.token_override = *token;
  }
  return c;
}

CommandResult<Config> load_config(const fs::path& config_dir) {
  Config c;
  fs::path path = config_dir / "config.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) return c;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(CommandError::io_errno(errno).context(fmt::format("reading {}", path.string())));
  std::stringstream text;
  text << in.rdbuf();
  auto context = [&](CommandError e) { return std::unexpected(std::move(e).context(fmt::format("reading {}", path.string()))); };
  auto doc = json::parse(text.str());
  if (!doc) return context(CommandError(doc.error()));
  if (!doc->is_object()) return context(CommandError::other("invalid type: expected struct Config"));
  if (const json::Value* d = doc->find("default_server"); d && d->is_string()) c.default_server = *d->as_string();
  if (const json::Value* p = doc->find("persona"); p && p->is_string()) c.persona = *p->as_string();
  if (const json::Value* servers = doc->find("servers"); servers && servers->is_object()) {
    for (const json::Member& m : *servers->as_object()) {
      const json::Value* user = m.value.find("user");
      if (!user || !user->is_string())
        return context(CommandError::other(fmt::format("missing field `user` in the entry of {}", m.key)));
      c.server_users.emplace(m.key, *user->as_string());
    }
  }
  return c;
}

CommandResult<Ctx> make_context(ClientEnv client, parser::Env env, fs::path dir, std::optional<std::string> persona,
                                std::optional<std::string> server, std::optional<std::string> project) {
  Ctx ctx;
  ctx.config = TROV_TRY(load_config(client.config_dir));
  // The persona in use: the option, else the configuration's.
  if (const auto& in_use = persona ? persona : ctx.config.persona)
    if (auto ok = check_name("persona", *in_use); !ok) return std::unexpected(CommandError(ok.error()));
  ctx.client = std::move(client);
  ctx.env = std::move(env);
  ctx.dir = std::move(dir);
  ctx.persona = std::move(persona);
  if (server) {
    std::string s = *server;
    while (!s.empty() && s.back() == '/') s.pop_back();
    ctx.server = std::move(s);
  }
  ctx.project = std::move(project);
  return ctx;
}

std::optional<fs::path> find_worktree_root(const fs::path& dir) {
  std::error_code ec;
  fs::path at = fs::absolute(dir, ec);
  if (ec) at = dir;
  at = at.lexically_normal();
  while (true) {
    if (fs::is_directory(at / ".trov", ec)) return at;
    fs::path parent = at.parent_path();
    if (parent.empty() || parent == at) return std::nullopt;
    at = parent;
  }
}

std::optional<WorktreeRef> find_worktree(const fs::path& dir) {
  auto root = find_worktree_root(dir);
  if (!root) return std::nullopt;
  std::ifstream in(*root / ".trov" / "worktree.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::parse(text.str());
  if (!doc) return std::nullopt;
  const json::Value* server = doc->find("server");
  const json::Value* project = doc->find("project");
  if (!server || !project || !server->is_string() || !project->is_string()) return std::nullopt;
  return WorktreeRef{*root, *server->as_string(), *project->as_string()};
}

CommandError not_in_worktree() {
  return UserError::make("not inside a trov worktree",
                         "check out a project with `trov checkout <project>` and cd into it");
}

CommandResult<std::string> server_url(const Ctx& ctx) {
  if (ctx.server) return *ctx.server;
  if (ctx.config.default_server) return *ctx.config.default_server;
  return std::unexpected(CommandError(
      UserError::make("not logged in to any server", "run `trov login <url> --token <token>`")));
}

}  // namespace trov::cli
