/*
 * Builds the context that command handlers work from, out of the environment and the global
 * options. The environment is copied into a map first, and the other functions here take that map.
 * make_context has the client library check and normalise the values, then copies the outcome into
 * the command line's own structs and keeps the library's object beside them. The worktree lookups
 * need only a directory, so they work without a context.
 */
#include "cli/context.h"

#include <system_error>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/expected.h"
#include "core/json.h"
#include "core/utf8.h"
#include "lib/ctx.h"

extern char** environ;

namespace trov::cli {

namespace fs = std::filesystem;

parser::Env process_env() {
  parser::Env env;
  // `environ` itself can be null, and its array ends in a null pointer, so the loop tests for
  // both.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    // An entry without `=`, or with nothing before it, has no usable name. Only the first `=`
    // splits, so `A=b=c` gives `A` the value `b=c`.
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
  // HOME set to nothing counts as no home, so a caller never gets an empty path to build on.
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home);
}

// The configuration is the client library's; the command line only
// converts it.
namespace {

ctx::Env library_env(const parser::Env& env) { return ctx::Env(env.begin(), env.end()); }

Config from_library(const ctx::Config& lib) {
  Config c;
  c.default_server = lib.default_server;
  c.persona = lib.persona;
  for (const auto& [url, entry] : lib.servers) c.server_users.emplace(url, entry.user);
  return c;
}

}  // namespace

ClientEnv client_env(const parser::Env& env) {
  ClientEnv c = ctx::client_env(library_env(env));
  // A token that is not Unicode text counts as none.
  if (c.token_override && !is_utf8(*c.token_override)) c.token_override.reset();
  return c;
}

CommandResult<Ctx> make_context(ClientEnv client, parser::Env env, fs::path dir, std::optional<std::string> persona,
                                std::optional<std::string> server, std::optional<std::string> project) {
  // The library's context checks the persona in use and normalises --server.
  ctx::Ctx lib = TROV_TRY(ctx::make(client, library_env(env), dir, persona, server, project));
  // The library call has to come before these lines, because the moves empty the very arguments it
  // reads. The server is taken from `lib`, not from the parameter, and `lib` is moved last, once
  // its config and server have been copied out.
  Ctx ctx;
  ctx.config = from_library(lib.config);
  ctx.client = std::move(client);
  ctx.env = std::move(env);
  ctx.dir = std::move(dir);
  ctx.persona = std::move(persona);
  ctx.server = lib.server;
  ctx.project = std::move(project);
  ctx.library = std::make_shared<const ctx::Ctx>(std::move(lib));
  return ctx;
}

std::optional<fs::path> find_worktree_root(const fs::path& dir) { return ctx::find_worktree_root(dir); }

std::optional<WorktreeRef> find_worktree(const fs::path& dir) {
  auto root = find_worktree_root(dir);
  if (!root) return std::nullopt;
  // An unreadable file, bad JSON and a missing or non-string field all give none, the same answer
  // as no worktree at all. A caller that must tell these apart can ask find_worktree_root.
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
