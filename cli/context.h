#pragma once

// The client environment and the context every command handler receives:
// where configuration and data live, the token override, the directory the
// command works in and the --persona, --server and --project options.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cli/command_error.h"
#include "cli/parser/parser.h"
#include "lib/client_env.h"

namespace trov::ctx {
struct Ctx;
}

namespace trov::cli {

// The process environment, read once at start; nothing below reads it again.
parser::Env process_env();

using ClientEnv = ctx::ClientEnv;
using TokenStoreKind = ctx::TokenStoreKind;

// The library's reading of the environment, with a token override that is
// not UTF-8 counted as none. Never fails.
ClientEnv client_env(const parser::Env& env);

// What the per-user configuration file says of servers.
struct Config {
  std::optional<std::string> default_server;
  std::map<std::string, std::string, std::less<>> server_users;  // server URL -> signed-in user
  std::optional<std::string> persona;
};

struct Ctx {
  ClientEnv client;
  Config config;
  parser::Env env;
  std::filesystem::path dir;  // the directory the command works in
  std::optional<std::string> persona;
  std::optional<std::string> server;
  std::optional<std::string> project;
  // The client library's context, built once by make_context (none in a
  // context a test puts together by hand).
  std::shared_ptr<const ctx::Ctx> library;
};

CommandResult<Ctx> make_context(ClientEnv client, parser::Env env, std::filesystem::path dir,
                                std::optional<std::string> persona, std::optional<std::string> server,
                                std::optional<std::string> project);

// The nearest directory at or above `dir` that holds a `.trov` directory.
std::optional<std::filesystem::path> find_worktree_root(const std::filesystem::path& dir);

// The worktree that contains `dir`, as far as its `.trov/worktree.json`
// names its server and project; none when there is no worktree or the file
// does not read.
struct WorktreeRef {
  std::filesystem::path root;
  std::string server;
  std::string project;
};
std::optional<WorktreeRef> find_worktree(const std::filesystem::path& dir);

// "not inside a trov worktree", with the hint to check one out.
CommandError not_in_worktree();

// The server to talk to without a worktree: the --server option, else the
// configuration's default server; otherwise the user error "not logged in to
// any server".
CommandResult<std::string> server_url(const Ctx& ctx);

// The user's home directory as the system reports it.
std::optional<std::filesystem::path> home_dir(const parser::Env& env);

}  // namespace trov::cli
