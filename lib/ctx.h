#pragma once

// The client context: where configuration and data live, the loaded per-user
// configuration, the persona, the directory a command works in and the
// --server and --project options. Every operation receives it and passes it
// on unchanged. Beside it, the ways an operation gets at what it works on:
// the worktree of the directory (locked while open), the local store of a
// server and project, a client for a server, and changeset references.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/uuid.h"
#include "lib/client.h"
#include "lib/client_env.h"
#include "lib/error.h"
#include "lib/local/store.h"
#include "lib/local_files.h"

namespace trov::worktree {
struct Worktree;
struct LoadOptions;
}

namespace trov::ctx {

// One server the user signed in to, and config.json in the configuration
// directory (read by the shared record readers of lib/local_files.h).
using ServerEntry = local_files::ServerEntry;

struct Config : local_files::Config {
  std::filesystem::path path;  // the file it was loaded from
};

// Reads config.json; a missing file is the empty configuration. Errors:
// "reading {}" and "parsing {}" around the cause.
client::Result<Config> load_config(const std::filesystem::path& config_dir);

struct Ctx;

// Builds the client for a server URL. Set in a context to put another client
// (a test's fake) in place of the one client_for builds.
using ClientFactory = std::function<client::Result<std::unique_ptr<client::Client>>(const Ctx&, std::string_view)>;

struct Ctx {
  ClientEnv client;
  Env env;
  Config config;
  std::optional<std::string> persona;  // the persona in use (option, else configuration)
  std::filesystem::path dir;           // the directory the command works in
  std::optional<std::string> server;   // --server, normalised
  std::optional<std::string> project;  // --project
  ClientFactory connect;               // empty: the built-in client
};

// A typed server address as configuration and tokens key it: white space
// trimmed from both ends, every trailing "/" removed, and "https://" put in
// front unless it begins with "http://" or "https://" (case-sensitive).
std::string normalize_server_url(std::string_view url);

// The context of one command: loads config.json, normalises --server and
// checks the persona in use with the name rules. Opens no worktree and
// contacts no server.
client::Result<Ctx> make(ClientEnv client, Env env, std::filesystem::path dir, std::optional<std::string> persona,
                         std::optional<std::string> server, std::optional<std::string> project);

// The nearest directory at or above `dir` that holds .trov/worktree.json.
std::optional<std::filesystem::path> find_worktree_root(const std::filesystem::path& dir);

// "not inside a trov worktree", with the hint to check one out.
client::Error not_in_worktree();
// "not logged in to any server", with the hint to log in.
client::Error not_logged_in();

// ---------------------------------------------------------------- worktree

// Releases the lock of a worktree root when it goes away, unless the lock was
// already held by this process when the guard was made (an outer operation
// holds it and releases it itself). Make it before opening the worktree.
class LockGuard {
 public:
  LockGuard() = default;
  explicit LockGuard(std::filesystem::path root);
  ~LockGuard();
  LockGuard(LockGuard&& o) noexcept;
  LockGuard& operator=(LockGuard&& o) noexcept;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  // Releases now (when this guard is the one to release).
  void release();

 private:
  std::filesystem::path root_;
  bool release_ = false;
};

// The guard for the worktree of the context's directory (an empty guard
// outside any worktree).
LockGuard guard_lock(const Ctx& ctx);

// The worktree containing the context's directory, locked and loaded; none
// when the directory is in no worktree.
client::Result<std::optional<worktree::Worktree>> open_worktree(const Ctx& ctx);
client::Result<std::optional<worktree::Worktree>> open_worktree(const Ctx& ctx, const worktree::LoadOptions& options);
// open_worktree, failing with not_in_worktree() when there is none.
client::Result<worktree::Worktree> require_worktree(const Ctx& ctx);
client::Result<worktree::Worktree> require_worktree(const Ctx& ctx, const worktree::LoadOptions& options);
// require_worktree without the load (worktree::open_state): the root and
// worktree.json, for a command that may then read the rest its own way.
client::Result<std::pair<std::filesystem::path, worktree::WorktreeState>> require_worktree_state(const Ctx& ctx);

// The --server option, else the worktree's server, else the configured
// default; else not_logged_in().
client::Result<std::string> server_url(const Ctx& ctx, const worktree::Worktree* wt);

// A path argument as a worktree path with "/" separators: relative
// arguments are joined to the context's directory, and both it and the root
// are resolved through links as far as they exist. Outside the worktree:
// "{} is outside the worktree" (the argument as typed), hint
// "worktree root is {}".
client::Result<std::string> worktree_path(const Ctx& ctx, const worktree::Worktree& wt, std::string_view arg);
// The same against a root directory.
client::Result<std::string> worktree_path_in(const Ctx& ctx, const std::filesystem::path& root, std::string_view arg);

// ---------------------------------------------------------------- stores and clients

// The local store of a server and project, created when missing.
client::Result<local::LocalStore> open_store(const Ctx& ctx, std::string_view server, std::string_view project);

// The client for a server: the context's factory when set, else the HTTP
// client with TROV_TOKEN, else the stored token of a server signed in to,
// the persona in use ("human" when none) and the server's CA file.
client::Result<std::unique_ptr<client::Client>> client_for(const Ctx& ctx, std::string_view server);

// The client for the command's server (--server, the worktree's, the
// default), for requests that need no project. The worktree, when the
// directory is in one, is opened to learn its server and released again.
client::Result<std::unique_ptr<client::Client>> client(const Ctx& ctx);

// The user name the configuration records for the command's server (option,
// worktree, default): "not logged in to {}", hint "run `trov login {}`"
// when there is no entry.
client::Result<std::string> server_user(const Ctx& ctx);

// The worktree of the context's directory (locked), its local store and a
// client for its server.
struct Session {
  LockGuard lock;
  std::unique_ptr<worktree::Worktree> wt;
  std::unique_ptr<local::LocalStore> store;
  std::unique_ptr<client::Client> client;
  std::string server;
  std::string project;

  Session();
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
};
client::Result<Session> open_session(const Ctx& ctx);

// The server, the project and, inside one, the open worktree. Errors
// "not logged in to any server" and "which project?" with their hints.
struct ServerAndProject {
  std::string server;
  std::string project;
  LockGuard lock;
  std::unique_ptr<worktree::Worktree> wt;

  ServerAndProject();
  ~ServerAndProject();
  ServerAndProject(ServerAndProject&&) noexcept;
  ServerAndProject& operator=(ServerAndProject&&) noexcept;
};
client::Result<ServerAndProject> server_and_project(const Ctx& ctx);

// ---------------------------------------------------------------- changeset references

// The ids of the local changeset records that begin with the lower-cased
// prefix, compared as text.
client::Result<std::vector<Uuid>> local_ids_with_prefix(const local::LocalStore& store, std::string_view prefix);

// An id text: a whole UUID is that id; else a single local record whose id
// begins with the lower-cased text; else the server's answer for the text.
client::Result<Uuid> resolve_changeset_id(const local::LocalStore& store, client::Client& client,
                                          std::string_view project, std::string_view text);

struct ChangesetRef {
  Uuid id;
  std::optional<uint32_t> version;  // the version named with /N (the current one)
};

// A reference in the revision syntax naming one changeset: an id or prefix
// (resolve_changeset_id), or id/N when N is the changeset's current version
// on the server. Refuses mainline revisions (naming what landed there when
// the server says), mainline ranges and version ranges, each with a hint
// naming the command that works.
client::Result<ChangesetRef> resolve_changeset_ref(client::Client& client, const local::LocalStore& store,
                                                   std::string_view project, std::string_view text);

}  // namespace trov::ctx
