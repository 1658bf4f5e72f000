/*
 * Builds the context a command runs in from the environment, the saved configuration and the
 * command's arguments, and derives from it the worktree, local store, server client and changeset
 * to work on. The context is made first; the later steps take it as const and search for the
 * worktree from its directory. A session takes server and project from its worktree, whereas the
 * looser lookups also accept an argument or, for the server, the configured default. Lock guards
 * are made before the worktree is opened and released after it is gone, which fixes the order of
 * setup and teardown.
 */
#include "lib/ctx.h"

#include <fmt/format.h>

#include <system_error>

#include "core/expected.h"
#include "core/names.h"
#include "core/quote.h"
#include "lib/http_client.h"
#include "lib/local/changesets.h"
#include "lib/token_store.h"
#include "lib/revision.h"
#include "lib/work/migrate.h"
#include "lib/worktree/lock.h"
#include "lib/worktree/upgrade.h"
#include "lib/worktree/worktree.h"

namespace trov::ctx {

namespace fs = std::filesystem;

namespace {

// A variable that is set but empty comes back as an empty string, not as none, so callers that
// treat blank as unset must test for it.
std::optional<std::string> get(const Env& env, const std::string& name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

}  // namespace

ClientEnv client_env(const Env& env) {
  ClientEnv c;
  // With TROV_HOME at /t the configuration is in /t and the data in /t/data; HOME and
  // XDG_DATA_HOME are then not looked at.
  if (auto home = get(env, "TROV_HOME")) {
    c.config_dir = *home;
    c.data_dir = fs::path(*home) / "data";
  } else {
    auto profile = get(env, "HOME");
    fs::path base = (profile && !profile->empty()) ? fs::path(*profile) : fs::path(".");
    c.config_dir = base / ".config" / "trov";
    std::optional<fs::path> app_data;
    if (auto xdg = get(env, "XDG_DATA_HOME"); xdg && !xdg->empty()) app_data = fs::path(*xdg);
    else if (profile && !profile->empty()) app_data = base / ".local" / "share";
    // XDG_DATA_HOME wins over HOME. With only HOME, at /home/u, the data goes to
    // /home/u/.local/share/trov; with neither it goes to .config/trov/trov under the current
    // directory.
    c.data_dir = app_data ? *app_data / "trov" : c.config_dir / "trov";
  }
  if (auto store = get(env, "TROV_TOKEN_STORE"); store && *store == "file") c.token_store = TokenStoreKind::File;
  // Trimming serves only the test for a blank token; the value is kept exactly as set.
  if (auto token = get(env, "TROV_TOKEN"); token && !trim_white_space(*token).empty()) c.token_override = *token;
  return c;
}

client::Result<Config> load_config(const fs::path& config_dir) {
  Config cfg;
  cfg.path = config_dir / "config.json";
  // Only the base part is replaced, so the path set above survives for a later save.
  static_cast<local_files::Config&>(cfg) = TROV_TRY(local_files::load_config_file(cfg.path));
  return cfg;
}

// The result serves as a key into the configured servers and helps place the local store, so a URL
// typed with a trailing slash must come out the same as one without. A bare host gets the https
// scheme, while an http URL keeps its own.
std::string normalize_server_url(std::string_view url) {
  std::string_view s = trim_white_space(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.starts_with("http://") || s.starts_with("https://")) return std::string(s);
  return "https://" + std::string(s);
}

client::Result<Ctx> make(ClientEnv client, Env env, fs::path dir, std::optional<std::string> persona,
                         std::optional<std::string> server, std::optional<std::string> project) {
  Ctx ctx;
  // The configuration is loaded before the next line moves the client settings away.
  ctx.config = TROV_TRY(load_config(client.config_dir));
  ctx.client = std::move(client);
  ctx.env = std::move(env);
  ctx.dir = std::move(dir);
  ctx.persona = persona ? persona : ctx.config.persona;
  // The check covers a persona taken from the configuration as well as one passed in.
  if (ctx.persona) {
    if (auto ok = check_name("persona", *ctx.persona); !ok) return std::unexpected(client::Error(ok.error()));
  }
  // Stays unset when none is given, so that server_url can still fall back to the worktree's
  // server.
  if (server) ctx.server = normalize_server_url(*server);
  ctx.project = std::move(project);
  return ctx;
}

std::optional<fs::path> find_worktree_root(const fs::path& dir) { return worktree::find_root(dir); }

client::Error not_in_worktree() {
  return client::Error::user("not inside a trov worktree",
                             "check out a project with `trov checkout <project>` and cd into it");
}

client::Error not_logged_in() {
  return client::Error::user("not logged in to any server", "run `trov login <url> --token <token>`");
}

namespace {

// The path made absolute and canonical as far as it exists; the parts that
// do not exist yet (a new or deleted file) are kept as they are.
fs::path resolve_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  // On failure the path is only tidied as text, with its links unresolved, and the command goes
  // on.
  return ec ? path.lexically_normal() : canonical;
}

// A path argument resolved through the links of its folders, but not through
// a link it names itself: the link is the worktree's file.
fs::path resolve_argument(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // A path that ends in a slash once tidied, such as /w/ from /w/src/.., has no last name to keep
  // and is resolved whole.
  if (!normal.has_filename()) return resolve_path(normal);
  return resolve_path(normal.parent_path()) / normal.filename();
}

}  // namespace

// The result is relative to the root, joined with forward slashes, and empty for the root itself.
// With root /w and directory /w/src and no links, `../a.txt` gives `a.txt`, while `../../x` comes
// out as `../x` and is refused.
client::Result<std::string> worktree_path_in(const Ctx& ctx, const fs::path& root, std::string_view arg) {
  // A backslash is a character of a file name here, not a separator.
  fs::path p{std::string(arg)};
  std::error_code ec;
  fs::path base = fs::absolute(ctx.dir, ec);
  if (ec) base = ctx.dir;
  fs::path full = p.is_absolute() ? p : base / p;
  auto outside = [&] {
    return client::Error::user(fmt::format("{} is outside the worktree", arg),
                               fmt::format("worktree root is {}", root.string()));
  };
  fs::path abs_root = fs::absolute(root, ec);
  if (ec) abs_root = root;
  // Both sides are resolved, so a worktree entered through a linked folder still matches its root.
  fs::path rel = resolve_argument(full).lexically_relative(resolve_path(abs_root));
  if (rel.empty()) return std::unexpected(outside());
  std::string out;
  for (const auto& part : rel) {
    std::string s = part.string();
    // Whole parts are compared, so a file named `..a` is accepted.
    if (s == "..") return std::unexpected(outside());
    if (s.empty() || s == ".") continue;
    if (!out.empty()) out.push_back('/');
    out += s;
  }
  return out;
}

client::Result<local::LocalStore> open_store(const Ctx& ctx, std::string_view server, std::string_view project) {
  fs::path dir = TROV_TRY(local::store_dir(ctx.client.data_dir, server, project));
  local::LocalStore store = TROV_TRY(local::open_store(dir));
  // The store is handed out only once the encoding migration has succeeded; a failure there fails
  // the open.
  TROV_TRY(migrate::migrate_store_encoding(ctx, store, server, project));
  return store;
}

client::Result<std::unique_ptr<client::Client>> client_for(const Ctx& ctx, std::string_view server) {
  // A connect function in the context replaces everything below, tokens and certificate included.
  if (ctx.connect) return ctx.connect(ctx, server);
  auto it = ctx.config.servers.find(std::string(server));
  const ServerEntry* entry = it == ctx.config.servers.end() ? nullptr : &it->second;
  std::optional<std::string> token = ctx.client.token_override;
  // With an override the token store is not asked. A server with neither an override nor an entry
  // gets a client without a token.
  if (!token && entry) token = TROV_TRY(tokens::store_for(ctx)->get(server, *entry));
  std::optional<fs::path> ca_cert;
  if (entry && entry->ca_cert) ca_cert = fs::path(*entry->ca_cert);
  auto c = TROV_TRY(client::HttpClient::make(std::string(server), std::move(token), ctx.persona.value_or("human"),
                                             std::move(ca_cert)));
  return std::unique_ptr<client::Client>(std::move(c));
}


// ---------------------------------------------------------------- worktree

LockGuard::LockGuard(fs::path root) : root_(std::move(root)), release_(!worktree::holds_lock(root_)) {}
LockGuard::~LockGuard() { release(); }
// The duty to unlock moves with the flag; the guard moved from must not unlock when it is
// destroyed.
LockGuard::LockGuard(LockGuard&& o) noexcept : root_(std::move(o.root_)), release_(o.release_) { o.release_ = false; }
LockGuard& LockGuard::operator=(LockGuard&& o) noexcept {
  if (this != &o) {
    // The old lock is let go before the root is overwritten, since unlocking needs the old root.
    release();
    root_ = std::move(o.root_);
    release_ = o.release_;
    o.release_ = false;
  }
  return *this;
}
// Unlocks only if no lock was held when the guard was made, so a nested guard leaves an outer
// caller's lock alone. The second test covers a lock that was never taken or is already gone, and
// clearing the flag makes a further call do nothing.
void LockGuard::release() {
  if (release_ && worktree::holds_lock(root_)) worktree::unlock(root_);
  release_ = false;
}

// The guard takes no lock itself; it only notes whether one is held. It has to be made before the
// work that may take the lock, or it would regard that lock as someone else's and leave it held.
LockGuard guard_lock(const Ctx& ctx) {
  auto root = worktree::find_root(ctx.dir);
  if (!root) return LockGuard();
  return LockGuard(*root);
}

namespace {

// The root of the context's worktree, its objects brought to this client's
// encoding; none outside a worktree.
client::Result<std::optional<std::filesystem::path>> upgraded_root(const Ctx& ctx) {
  auto root = worktree::find_root(ctx.dir);
  // The upgrade runs before anything is loaded from the worktree, and its failure stops the open.
  if (root) TROV_TRY(worktree::upgrade_worktree_encoding(ctx, *root, migrate::encoding_hooks()));
  return root;
}

}  // namespace

client::Result<std::optional<worktree::Worktree>> open_worktree(const Ctx& ctx) { return open_worktree(ctx, {}); }

client::Result<std::optional<worktree::Worktree>> open_worktree(const Ctx& ctx, const worktree::LoadOptions& options) {
  auto root = TROV_TRY(upgraded_root(ctx));
  // Being outside a worktree is an empty value here, not an error; require_worktree turns it into
  // one.
  if (!root) return std::optional<worktree::Worktree>{};
  return std::optional<worktree::Worktree>(TROV_TRY(worktree::open(*root, ctx.client.data_dir, options)));
}

client::Result<worktree::Worktree> require_worktree(const Ctx& ctx) { return require_worktree(ctx, {}); }

client::Result<worktree::Worktree> require_worktree(const Ctx& ctx, const worktree::LoadOptions& options) {
  auto wt = TROV_TRY(open_worktree(ctx, options));
  if (!wt) return std::unexpected(not_in_worktree());
  return std::move(*wt);
}

client::Result<std::pair<std::filesystem::path, worktree::WorktreeState>> require_worktree_state(const Ctx& ctx) {
  auto root = TROV_TRY(upgraded_root(ctx));
  if (!root) return std::unexpected(not_in_worktree());
  auto state = TROV_TRY(worktree::open_state(*root, ctx.client.data_dir));
  return std::pair{std::move(*root), std::move(state)};
}

// The first one set wins: the context's server, then the worktree's, then the configured default.
// wt may be null.
client::Result<std::string> server_url(const Ctx& ctx, const worktree::Worktree* wt) {
  if (ctx.server) return *ctx.server;
  if (wt && !wt->state.server.empty()) return wt->state.server;
  if (ctx.config.default_server) return *ctx.config.default_server;
  return std::unexpected(not_logged_in());
}

client::Result<std::string> worktree_path(const Ctx& ctx, const worktree::Worktree& wt, std::string_view arg) {
  return worktree_path_in(ctx, wt.root, arg);
}

client::Result<std::unique_ptr<client::Client>> client(const Ctx& ctx) {
  // Declared first so that it is destroyed last, after the worktree. A lock taken in this call is
  // thus released before the caller uses the client.
  LockGuard lock = guard_lock(ctx);
  auto wt = TROV_TRY(open_worktree(ctx));
  std::string server = TROV_TRY(server_url(ctx, wt ? &*wt : nullptr));
  return client_for(ctx, server);
}

client::Result<std::string> server_user(const Ctx& ctx) {
  LockGuard lock = guard_lock(ctx);
  auto wt = TROV_TRY(open_worktree(ctx));
  std::string server = TROV_TRY(server_url(ctx, wt ? &*wt : nullptr));
  // Servers are matched by the exact URL text, so the URL must have the form the configuration is
  // keyed by.
  auto it = ctx.config.servers.find(server);
  if (it == ctx.config.servers.end())
    return std::unexpected(client::Error::user(fmt::format("not logged in to {}", server),
                                               fmt::format("run `trov login {}`", server)));
  return it->second.user;
}

Session::Session() = default;
// Members are destroyed in reverse order of declaration after this body has run; the explicit
// resets keep the teardown right whatever that order is.
Session::~Session() {
  // The worktree and store go before the lock is released.
  client.reset();
  store.reset();
  wt.reset();
}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

client::Result<Session> open_session(const Ctx& ctx) {
  Session s;
  // Set before the worktree is opened, so that an error return further down destroys the session
  // and with it releases a lock taken on the way.
  s.lock = guard_lock(ctx);
  s.wt = std::make_unique<worktree::Worktree>(TROV_TRY(require_worktree(ctx)));
  // The server and project are those of the worktree's state; the ones in the context are not
  // consulted for these fields.
  s.server = s.wt->state.server;
  s.project = s.wt->state.project;
  s.store = std::make_unique<local::LocalStore>(TROV_TRY(worktree::open_store(*s.wt)));
  s.client = TROV_TRY(client_for(ctx, s.server));
  return s;
}

ServerAndProject::ServerAndProject() = default;
ServerAndProject::~ServerAndProject() { wt.reset(); }
ServerAndProject::ServerAndProject(ServerAndProject&&) noexcept = default;
ServerAndProject& ServerAndProject::operator=(ServerAndProject&&) noexcept = default;

client::Result<ServerAndProject> server_and_project(const Ctx& ctx) {
  ServerAndProject sp;
  sp.lock = guard_lock(ctx);
  auto wt = TROV_TRY(open_worktree(ctx));
  if (wt) sp.wt = std::make_unique<worktree::Worktree>(std::move(*wt));
  else sp.lock.release();
  // Without a worktree this passes null, and the server must come from the context or the
  // configuration.
  sp.server = TROV_TRY(server_url(ctx, sp.wt.get()));
  if (ctx.project) sp.project = *ctx.project;
  else if (sp.wt) sp.project = sp.wt->state.project;
  else
    return std::unexpected(client::Error::user(
        "which project?", "pass --project <name> or run this inside a worktree"));
  return sp;
}

// ---------------------------------------------------------------- changeset references

client::Result<std::vector<Uuid>> local_ids_with_prefix(const local::LocalStore& store, std::string_view prefix) {
  // The comparison below is case-sensitive, so a prefix typed as `AB12` is folded to `ab12` to
  // match the written form of the ids.
  std::string lower(prefix);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto ids = TROV_TRY(local::find_changeset_ids(store, prefix));
  // The store's match treats `%` and `_` as wildcards; the prefix is text.
  std::erase_if(ids, [&](const Uuid& id) { return !id.to_string().starts_with(lower); });
  return ids;
}

client::Result<Uuid> resolve_changeset_id(const local::LocalStore& store, client::Client& client,
                                          std::string_view project, std::string_view text) {
  // A whole id is returned without asking whether it exists. For a prefix, exactly one local match
  // settles it with no request; none or several leave it to the server, whose error is passed on.
  if (auto whole = Uuid::parse(text)) return *whole;
  auto ids = TROV_TRY(local_ids_with_prefix(store, text));
  if (ids.size() == 1) return ids.front();
  auto info = TROV_TRY(client.get_changeset_info(client::changeset_path(project, text)));
  return info.id;
}

// Only a single changeset, with or without a version, gets through. Mainline revisions and both
// kinds of range are refused with a hint naming a command that accepts them.
client::Result<ChangesetRef> resolve_changeset_ref(client::Client& client, const local::LocalStore& store,
                                                   std::string_view project, std::string_view text) {
  auto spec = TROV_TRY(revision::parse(text));
  const std::string reference(text);
  if (auto* m = std::get_if<revision::Mainline>(&spec)) {
    std::string rev = m->seq ? fmt::format("@{}", *m->seq) : std::string("@");
    auto refuse = [&](std::string hint) {
      return std::unexpected(
          client::Error::user(fmt::format("{} is a mainline revision; this command needs a changeset", rev), hint));
    };
    std::string landed;
    if (m->seq) {
      // What landed there, for the hint only: a failed lookup just leaves
      // the list empty.
      auto page = client.log(fmt::format("/projects/{}/log?seq={}&limit=1", client::encode_component(project), *m->seq));
      if (page) {
        for (const auto& entry : page->entries)
          for (const auto& cs : entry.changesets) {
            if (!landed.empty()) landed += ", ";
            landed += fmt::format("`{}` ({})", local::short_id(cs.id), cs.title);
          }
      }
    }
    if (!landed.empty()) return refuse(fmt::format("{} landed {}; see it with `trov show {}`", rev, landed, rev));
    return refuse(fmt::format("see it with `trov show {}` or `trov diff {}`", rev, rev));
  }
  if (std::holds_alternative<revision::MainlineRange>(spec))
    return std::unexpected(client::Error::user(
        fmt::format("{} is a range of mainline revisions; this command needs a changeset", reference),
        fmt::format("see it with `trov diff {}`", reference)));
  if (auto* r = std::get_if<revision::VersionRange>(&spec))
    return std::unexpected(client::Error::user(
        fmt::format("{} compares two versions; this command needs one changeset", reference),
        fmt::format("use `{0}`; compare with `trov show {0}/{1}..{2}` or `trov diff {0}/{1}..{2}`", r->id, r->from,
                    r->to)));
  // The other kinds have returned by now; std::get would throw if the variant gained a kind
  // without a branch above.
  const auto& cs = std::get<revision::Changeset>(spec);
  Uuid id = TROV_TRY(resolve_changeset_id(store, client, project, cs.id));
  // The empty version tells the caller that none was named; no check against the server's current
  // version is made.
  if (!cs.version) return ChangesetRef{id, std::nullopt};
  auto info = TROV_TRY(client.get_changeset_info(client::changeset_path(project, id)));
  // With `ab12/2` typed and the server at version 3, the reference is refused, and the hint offers
  // the changeset at 3 and the comparison 2..3.
  if (info.version != *cs.version) {
    std::string short_id = local::short_id(id);
    return std::unexpected(client::Error::user(
        fmt::format("{} is version {}, but {} is now at version {}", reference, *cs.version, short_id, info.version),
        fmt::format("this command acts on the current version: use `{0}` or `{0}/{1}`; `trov show {0}/{2}..{1}` "
                    "shows what changed",
                    short_id, info.version, *cs.version)));
  }
  return ChangesetRef{id, info.version};
}

}  // namespace trov::ctx
