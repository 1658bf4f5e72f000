/*
 * Turns project administration commands into JSON requests to a server, and moves local data along
 * when a project has moved elsewhere. A request function resolves the server, and mostly the
 * project, from the context, builds a client, sends one or more requests and decodes the answers
 * through read_as; the first step that fails ends the call with its error. Names placed in routes
 * pass through segment or encode_component first. follow_move works differently: it starts from a
 * failed command, asks the worktree's server where the project went, and hands the answer to
 * relocate_local, which moves the store before it re-points worktrees. Nothing is kept between
 * calls here; what lasts is on the server, in the local store and in the worktrees' state.
 */
#include "lib/project.h"

#include <fmt/format.h>

#include "core/expected.h"
#include "core/json_record.h"
#include "lib/client.h"
#include "lib/local/gc.h"
#include "lib/local/store.h"
#include "lib/worktree/state.h"
#include "lib/worktree/worktree.h"

namespace trov::project {

namespace {

// An answer read as the record T (a list of records too); one that does
// not read is the client's decoding error.
template <class T>
client::Result<T> read_as(const json::Value& v) {
  // The body is already parsed, so it is written back to text and parsed again as T; this puts the
  // record's own reading rules in charge of missing or mistyped fields.
  auto r = json::from_str<T>(json::to_string(v));
  if (!r) return std::unexpected(client::Error::http("error decoding response body: " + r.error().display()));
  return std::move(*r);
}

client::Result<api::ProjectInfo> read_info(const json::Value& v) { return read_as<api::ProjectInfo>(v); }

// Hands the server back through the pointer as well as the client built for it. It needs no
// project, which is why listing and creating projects go through here and not through
// project_target.
client::Result<std::unique_ptr<client::Client>> command_client(const ctx::Ctx& ctx, std::string* server) {
  *server = TROV_TRY(ctx::server_url(ctx, nullptr));
  return ctx::client_for(ctx, *server);
}

}  // namespace

client::Result<std::vector<api::ProjectInfo>> list_projects(const ctx::Ctx& ctx) {
  std::string server;
  auto client = TROV_TRY(command_client(ctx, &server));
  auto response = TROV_TRY(client->get("/projects"));
  const json::Array* items = response.body.as_array();
  if (!items) return std::unexpected(client::Error::http("error decoding response body: expected an array"));
  std::vector<api::ProjectInfo> out;
  // One project that does not decode fails the whole listing, so a caller does not get a shortened
  // list without knowing.
  for (const json::Value& item : *items) out.push_back(TROV_TRY(read_info(item)));
  return out;
}

client::Result<api::ProjectInfo> create(const ctx::Ctx& ctx, const std::string& name,
                                        const std::string& description) {
  std::string server;
  auto client = TROV_TRY(command_client(ctx, &server));
  json::Value body = json::Value::object();
  body.set("name", name);
  body.set("description", description);
  auto response = TROV_TRY(client->send("POST", "/projects", &body));
  return read_info(response.body);
}

client::Result<Shown> show(const ctx::Ctx& ctx, const std::optional<std::string>& name) {
  Shown out;
  std::string project;
  // A given name needs just a server from the context, so show works for a named project where the
  // context has no project of its own. Without a name both must resolve.
  if (name) {
    out.server = TROV_TRY(ctx::server_url(ctx, nullptr));
    project = *name;
  } else {
    auto sp = TROV_TRY(ctx::server_and_project(ctx));
    out.server = sp.server;
    project = sp.project;
  }
  auto client = TROV_TRY(ctx::client_for(ctx, out.server));
  auto info = TROV_TRY(client->get(fmt::format("/projects/{}", client::encode_component(project))));
  out.project = TROV_TRY(read_info(info.body));
  // This result is kept without TROV_TRY because one failure is acceptable here: the code
  // "not_implemented" leaves members empty and the project is still shown. Any other error fails
  // the call, even though the project itself was read.
  auto members = client->get(fmt::format("/projects/{}/members", client::encode_component(project)));
  if (members) out.members = std::move(members->body);
  else if (error::code(members.error()) != "not_implemented") return std::unexpected(std::move(members).error());
  return out;
}

// ---------------------------------------------------------------- members and roles

namespace {

// Decodes the array in one go, so a body that is not a list, or one bad element, is a single
// decoding error for the whole answer.
template <class T>
client::Result<std::vector<T>> read_list(const json::Value& v) {
  return read_as<std::vector<T>>(v);
}

// A name typed by the user as one path segment: percent-encoded, "/"
// included, so that no name can reach another route ("../tokens/7").
std::string segment(std::string_view name) {
  std::string out;
  // Replaces any "/" that encode_component leaves, character by character; a "%2F" it already
  // wrote passes through unchanged. Thus "team/a" ends up as "team%2Fa", one segment.
  for (char c : client::encode_component(name)) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

// The context's project and a client for its server.
struct Target {
  std::string project;
  std::unique_ptr<client::Client> client;
  // "/projects/{project}" and what follows.
  std::string path(std::string_view rest) const {
    // The project is encoded here but rest is appended as it stands, so callers must pass any name
    // inside it through segment first. For project "demo", "/tip" gives "/projects/demo/tip" and
    // an empty rest gives "/projects/demo".
    return fmt::format("/projects/{}{}", client::encode_component(project), rest);
  }
};
client::Result<Target> project_target(const ctx::Ctx& ctx) {
  Target t;
  std::string server;
  {
    auto sp = TROV_TRY(ctx::server_and_project(ctx));
    server = sp.server;
    t.project = sp.project;
  }
  t.client = TROV_TRY(ctx::client_for(ctx, server));
  return t;
}

}  // namespace

client::Result<Members> set_member(const ctx::Ctx& ctx, const std::string& user,
                                   const std::optional<std::string>& role) {
  auto t = TROV_TRY(project_target(ctx));
  json::Value body = json::Value::object();
  body.set("user", user);
  // No role is sent as an explicit null, not as a missing key; the null is what carries the
  // removal.
  if (!role) body.set("role", json::Value());
  else body.set("role", *role == "viewer" ? "read" : *role == "developer" ? "write" : *role);
  auto answer = TROV_TRY(t.client->send("POST", t.path("/members"), &body));
  return Members{t.project, TROV_TRY(read_list<api::Member>(answer.body))};
}

client::Result<Members> list_members(const ctx::Ctx& ctx) {
  auto t = TROV_TRY(project_target(ctx));
  auto answer = TROV_TRY(t.client->get(t.path("/members")));
  return Members{t.project, TROV_TRY(read_list<api::Member>(answer.body))};
}

client::Result<Roles> list_roles(const ctx::Ctx& ctx) {
  auto t = TROV_TRY(project_target(ctx));
  auto answer = TROV_TRY(t.client->get(t.path("/roles")));
  return Roles{t.project, TROV_TRY(read_list<api::ProjectRole>(answer.body))};
}

client::Result<Roles> remove_role(const ctx::Ctx& ctx, const std::string& name) {
  auto t = TROV_TRY(project_target(ctx));
  // A default Value is JSON null, and it is sent as the body of this DELETE; delete_namespace and
  // remove_view send an empty object instead, so the calls cannot share one body.
  json::Value null;
  auto answer = TROV_TRY(t.client->send("DELETE", t.path("/roles/" + segment(name)), &null));
  return Roles{t.project, TROV_TRY(read_list<api::ProjectRole>(answer.body))};
}

client::Result<Roles> set_role(const ctx::Ctx& ctx, const std::string& name, const api::SetProjectRole& role) {
  auto t = TROV_TRY(project_target(ctx));
  json::Value body = json::to_value(role);
  auto answer = TROV_TRY(t.client->send("PUT", t.path("/roles/" + segment(name)), &body));
  return Roles{t.project, TROV_TRY(read_list<api::ProjectRole>(answer.body))};
}

// ---------------------------------------------------------------- refs

client::Result<Refs> list_refs(const ctx::Ctx& ctx) {
  // Three separate requests, so the parts may show the project at slightly different moments: a
  // change made between the first and second can appear in the refs but not in the tip.
  auto t = TROV_TRY(project_target(ctx));
  Refs out;
  out.project = t.project;
  auto tip = TROV_TRY(t.client->get(t.path("/tip")));
  out.tip = TROV_TRY(read_as<api::Tip>(tip.body));
  auto refs = TROV_TRY(t.client->get(t.path("/refs")));
  out.refs = TROV_TRY(read_list<api::RefInfo>(refs.body));
  auto info = TROV_TRY(t.client->get(t.path("")));
  out.rules = TROV_TRY(read_info(info.body)).rules.ref_rules;
  return out;
}

// ---------------------------------------------------------------- namespaces

client::Result<api::Grant> parse_grant(std::string_view text) {
  auto bad = [&] {
    return client::Error::user(fmt::format("bad grant {}", text), "use members:read, public:read or user:<name>:write");
  };
  // Splits at the last colon because a principal may hold one itself: "user:ann:write" gives
  // principal "user:ann" and access "write". For the same reason "user:ann" is refused, since its
  // access would read as "ann".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(bad());
  // A text that ends in a colon gives an empty access here, which matches neither word below and
  // is refused.
  std::string_view access = text.substr(colon + 1);
  api::Grant g;
  g.principal = std::string(text.substr(0, colon));
  if (access == "read") g.access = Role::Read;
  else if (access == "write") g.access = Role::Write;
  else return std::unexpected(bad());
  return g;
}

namespace {

// Takes the project as a plain string, not a Target, because set_namespace has its project before
// any client exists. The project and the name are encoded differently: only the name goes through
// segment.
std::string namespace_path(const std::string& project, const std::string& name) {
  return fmt::format("/projects/{}/namespaces/{}", client::encode_component(project), segment(name));
}

}  // namespace

client::Result<Namespaces> list_namespaces(const ctx::Ctx& ctx) {
  auto t = TROV_TRY(project_target(ctx));
  auto answer = TROV_TRY(t.client->get(t.path("/namespaces")));
  return Namespaces{t.project, TROV_TRY(read_list<api::NamespaceInfo>(answer.body))};
}

client::Result<api::NamespaceInfo> set_namespace(const ctx::Ctx& ctx, const std::string& name,
                                                 const std::vector<std::string>& grants, bool unlisted) {
  std::string server, project;
  {
    auto sp = TROV_TRY(ctx::server_and_project(ctx));
    server = sp.server;
    project = sp.project;
  }
  // The whole body is built before the client is made, so a bad grant returns its error with
  // nothing sent. Grants keep the order given, and repeated ones are passed on as they are.
  api::SetNamespace body;
  body.listed = !unlisted;
  for (const auto& g : grants) body.grants.push_back(TROV_TRY(parse_grant(g)));
  auto client = TROV_TRY(ctx::client_for(ctx, server));
  json::Value value = json::to_value(body);
  auto answer = TROV_TRY(client->send("PUT", namespace_path(project, name), &value));
  return read_as<api::NamespaceInfo>(answer.body);
}

client::Result<json::Value> delete_namespace(const ctx::Ctx& ctx, const std::string& name) {
  auto t = TROV_TRY(project_target(ctx));
  json::Value empty = json::Value::object();
  auto answer = TROV_TRY(t.client->send("DELETE", namespace_path(t.project, name), &empty));
  // The answer is handed on undecoded, so its shape is left to the caller to interpret.
  return std::move(answer.body);
}

// ---------------------------------------------------------------- views

client::Result<Views> list_views(const ctx::Ctx& ctx) {
  auto t = TROV_TRY(project_target(ctx));
  auto answer = TROV_TRY(t.client->get(t.path("/views")));
  return Views{t.project, TROV_TRY(read_list<api::ViewInfo>(answer.body))};
}

client::Result<api::ViewInfo> set_view(const ctx::Ctx& ctx, const api::ViewInfo& view) {
  auto t = TROV_TRY(project_target(ctx));
  json::Value body = json::to_value(view);
  // The view's name chooses the route and also comes from the same record that forms the body, so
  // the two agree as long as both are taken from view.
  auto answer = TROV_TRY(t.client->send("PUT", t.path("/views/" + segment(view.name)), &body));
  return read_as<api::ViewInfo>(answer.body);
}

client::Result<json::Value> remove_view(const ctx::Ctx& ctx, const std::string& name) {
  auto t = TROV_TRY(project_target(ctx));
  json::Value empty = json::Value::object();
  auto answer = TROV_TRY(t.client->send("DELETE", t.path("/views/" + segment(name)), &empty));
  return std::move(answer.body);
}

// ---------------------------------------------------------------- reset

client::Result<Reset> reset(const ctx::Ctx& ctx, uint64_t target, std::optional<uint64_t> expect_tip,
                            const std::string& reason) {
  auto t = TROV_TRY(project_target(ctx));
  json::Value body = json::Value::object();
  body.set("target", target);
  // Both fields come from the one optional, so a real reset cannot be asked for without naming a
  // tip. With 42 the body has expect_tip 42 and dry_run false; with none it has expect_tip null
  // and dry_run true.
  body.set("expect_tip", expect_tip ? json::Value(*expect_tip) : json::Value());
  body.set("dry_run", !expect_tip.has_value());
  body.set("reason", reason);
  auto answer = TROV_TRY(t.client->send("POST", t.path("/reset"), &body));
  return Reset{t.project, TROV_TRY(read_as<api::ResetResult>(answer.body))};
}

// ---------------------------------------------------------------- a moved project

namespace {

namespace fs = std::filesystem;

// A folder counts as a store when it holds a regular file store.db. The error_code form does not
// throw on a file system error, so a missing or unreadable folder simply answers false.
bool is_store(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "store.db", ec);
}

client::Error io_error(const std::error_code& ec, const std::string& what) {
  return client::Error::io(ec).context(what);
}

}  // namespace

// The order matters: the worktree list is read from the old store, then the store is moved or
// merged, and worktrees are re-pointed last. If moving the store fails, the call returns while the
// worktrees still name the old server and project.
client::Result<Followed> relocate_local(const ctx::Ctx& ctx, const std::string& old_server,
                                        const std::string& old_project, const api::ProjectMove& move) {
  Followed out;
  out.from_server = old_server;
  out.from_project = old_project;
  // Normalised once here, so that the store folder, the worktrees' state and the lookup in the
  // configuration all use the same spelling of the server. The old server is used as it was passed
  // in.
  out.server = ctx::normalize_server_url(move.server);
  out.project = move.project;
  const fs::path& data = ctx.client.data_dir;
  const fs::path old_dir = TROV_TRY(local::store_dir(data, old_server, old_project));
  const fs::path new_dir = TROV_TRY(local::store_dir(data, out.server, out.project));

  std::vector<fs::path> paths;
  if (is_store(old_dir)) {
    {
      // The list must be read now, since old_dir may be gone afterwards. The inner block ends the
      // life of old_store before its folder is renamed or deleted. When old_dir holds no store,
      // paths stays empty and just the current worktree can be re-pointed.
      auto old_store = TROV_TRY(local::open_store(old_dir));
      paths = TROV_TRY(local::list_worktrees(old_store));
    }
    std::error_code ec;
    // One folder under two names: there is nothing to move, and merging it
    // into itself and then deleting "the old one" would lose it.
    const bool same_folder = is_store(new_dir) && fs::equivalent(old_dir, new_dir, ec) && !ec;
    if (same_folder) {
      // nothing to move
    } else if (is_store(new_dir)) {
      {
        auto new_store = TROV_TRY(local::open_store(new_dir));
        TROV_TRY(local::merge_store(new_store, old_dir));
      }
      // Reached only after the merge succeeded; a failed merge returns above, before the old
      // folder is deleted.
      fs::remove_all(old_dir, ec);
      if (ec) return std::unexpected(io_error(ec, "removing " + old_dir.string()));
    } else {
      // rename does not create missing parents, so they are made first; parents that already exist
      // are no error.
      fs::create_directories(new_dir.parent_path(), ec);
      if (ec) return std::unexpected(io_error(ec, "creating " + new_dir.parent_path().string()));
      // A new_dir that exists without a store.db also comes here. If that folder is not empty the
      // rename fails, and the error ends the call with the old store still in its place.
      fs::rename(old_dir, new_dir, ec);
      if (ec) return std::unexpected(io_error(ec, "moving " + old_dir.string()));
    }
  }
  // The current worktree may be missing from the old store's list, so it is added unless the same
  // path is there already.
  if (auto here = worktree::find_root(ctx.dir); here && std::find(paths.begin(), paths.end(), *here) == paths.end())
    paths.push_back(*here);
  auto store = TROV_TRY(local::open_store(new_dir));
  for (const fs::path& p : paths) {
    auto repointed = worktree::retarget_state(p, old_server, old_project, out.server, out.project);
    // A worktree whose state cannot be re-pointed, or for which the call answers false, is passed
    // over without an error, so one stale path does not stop the others. It is then neither
    // registered nor reported in out.worktrees.
    if (!repointed || !*repointed) continue;
    // Registered only after its state was changed. Unlike the step before, a failure here ends the
    // call, and worktrees handled earlier in the loop stay re-pointed.
    TROV_TRY(local::add_worktree(store, p));
    out.worktrees.push_back(p.string());
  }
  // Tells whether the configuration has an entry for the server; no request is made to test that
  // the sign-in still works.
  out.signed_in = ctx.config.servers.contains(out.server);
  return out;
}

std::string describe_move(const Followed& f) {
  std::string out = fmt::format("{} moved to {} as {}; {} worktree(s) here now use it.", f.from_project, f.server,
                                f.project, f.worktrees.size());
  if (f.signed_in) out += " Run the command again.";
  else out += fmt::format(" Sign in there with `trov login {}`, then run the command again.", f.server);
  return out;
}

// Each obstacle gives none rather than an error of its own, so the caller still has the original
// failure to report. The checks that need no request come first: the error's code, then the
// worktree and its state.
std::optional<Followed> follow_move(const ctx::Ctx& ctx, const client::Error& failure) {
  if (error::code(failure) != "project_moved") return std::nullopt;
  auto root = worktree::find_root(ctx.dir);
  if (!root) return std::nullopt;
  auto state = worktree::read_state(*root);
  if (!state) return std::nullopt;
  // If the context names a server or project other than the worktree's, the failure may concern
  // that other project, so the worktree is left alone. The comparison is of exact text.
  if ((ctx.server && *ctx.server != state->server) || (ctx.project && *ctx.project != state->project))
    return std::nullopt;
  auto client = ctx::client_for(ctx, state->server);
  if (!client) return std::nullopt;
  // Only the code of the first failure is used; where the project went is taken from this fresh
  // answer. Here a failed request is the expected outcome, as the move arrives in the detail of a
  // "project_moved" error.
  auto answer = (*client)->get(fmt::format("/projects/{}", client::encode_component(state->project)));
  if (answer) return std::nullopt;  // not moved after all
  // The pointer comes from the error held in answer, so answer has to stay in place while u is
  // read.
  const client::UserError* u = error::user_error(answer.error());
  if (!u || u->code != "project_moved" || !u->detail) return std::nullopt;
  auto move = json::from_str<api::ProjectMove>(json::to_string(*u->detail));
  // A detail that does not decode, or whose state is anything but "moved", stops here, before any
  // local folder is touched.
  if (!move || move->state != "moved") return std::nullopt;
  auto followed = relocate_local(ctx, state->server, state->project, *move);
  if (!followed) return std::nullopt;
  return std::move(*followed);
}

}  // namespace trov::project
