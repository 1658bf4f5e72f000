#pragma once

// Project administration requests: listing and creating projects, and
// showing one (with its members when the server lists them).

#include <optional>
#include <string>
#include <vector>

#include "api/project.h"
#include "api/admin_bodies.h"
#include "api/land_records.h"
#include "api/mainline.h"
#include "api/projects.h"
#include "api/server_info.h"
#include "lib/ctx.h"
#include "lib/error.h"

namespace trov::project {

// GET /projects on the command's server.
client::Result<std::vector<api::ProjectInfo>> list_projects(const ctx::Ctx& ctx);

// POST /projects with the name and description; the new project.
client::Result<api::ProjectInfo> create(const ctx::Ctx& ctx, const std::string& name,
                                        const std::string& description);

struct Shown {
  std::string server;
  api::ProjectInfo project;
  // GET /projects/{}/members as the server answered it; none when this
  // server does not list members yet.
  std::optional<json::Value> members;
};

// The named project, else the project of the context (--project, the
// worktree).
client::Result<Shown> show(const ctx::Ctx& ctx, const std::optional<std::string>& name);

// The members of the context's project after adding or changing one
// (POST /projects/{}/members); a role given as "viewer" is sent as "read",
// "developer" as "write", any other text unchanged; no role removes the
// member.
struct Members {
  std::string project;
  std::vector<api::Member> members;
};
client::Result<Members> set_member(const ctx::Ctx& ctx, const std::string& user,
                                   const std::optional<std::string>& role);
client::Result<Members> list_members(const ctx::Ctx& ctx);

struct Roles {
  std::string project;
  std::vector<api::ProjectRole> roles;
};
// GET /projects/{}/roles; DELETE /projects/{}/roles/{} (body null) gives the
// roles left.
client::Result<Roles> list_roles(const ctx::Ctx& ctx);
client::Result<Roles> remove_role(const ctx::Ctx& ctx, const std::string& name);
// PUT /projects/{}/roles/{} defines the role (or changes it) as its
// abilities and description; the roles after the change.
client::Result<Roles> set_role(const ctx::Ctx& ctx, const std::string& name, const api::SetProjectRole& role);

// The tip, the refs and tags, and the ref rules, from GET /projects/{}/tip,
// GET /projects/{}/refs and GET /projects/{} in that order; nothing when
// one of them fails.
struct Refs {
  std::string project;
  api::Tip tip;
  std::vector<api::RefInfo> refs;
  std::vector<api::RefRule> rules;
};
client::Result<Refs> list_refs(const ctx::Ctx& ctx);

// A grant text ("members:read", "public:read", "user:<name>:write") split at
// its last ':' into principal and access (read or write only); anything else
// is "bad grant {}", hint "use members:read, public:read or
// user:<name>:write".
client::Result<api::Grant> parse_grant(std::string_view text);

struct Namespaces {
  std::string project;
  std::vector<api::NamespaceInfo> namespaces;
};
// GET /projects/{}/namespaces.
client::Result<Namespaces> list_namespaces(const ctx::Ctx& ctx);
// PUT /projects/{}/namespaces/{} (each "/" of the name as "%2F") with the
// grants in order; every grant is read before anything is sent.
client::Result<api::NamespaceInfo> set_namespace(const ctx::Ctx& ctx, const std::string& name,
                                                 const std::vector<std::string>& grants, bool unlisted);
// DELETE /projects/{}/namespaces/{} with the body {}; the answer as it came.
client::Result<json::Value> delete_namespace(const ctx::Ctx& ctx, const std::string& name);

struct Views {
  std::string project;
  std::vector<api::ViewInfo> views;
};
// GET /projects/{}/views; PUT /projects/{}/views/{} with the view; DELETE
// /projects/{}/views/{} with the body {} (the answer as it came).
client::Result<Views> list_views(const ctx::Ctx& ctx);
client::Result<api::ViewInfo> set_view(const ctx::Ctx& ctx, const api::ViewInfo& view);
client::Result<json::Value> remove_view(const ctx::Ctx& ctx, const std::string& name);

struct Reset {
  std::string project;
  api::ResetResult result;
};
// POST /projects/{}/reset: a dry run without an expected tip, the reset
// itself with the tip the dry run showed (refused by the server when the
// tip has moved since).
client::Result<Reset> reset(const ctx::Ctx& ctx, uint64_t target, std::optional<uint64_t> expect_tip,
                            const std::string& reason);

// ---------------------------------------------------------------- a moved project

struct Followed {
  std::string from_server;
  std::string from_project;
  std::string server;   // normalised
  std::string project;  // the name on the new server
  std::vector<std::string> worktrees;  // re-pointed, in order
  bool signed_in = false;              // the new server is in the configuration
};

// Moves (or merges) the local store of the old server and project to the
// new ones, and re-points the project's worktrees here (the registered ones
// and the current one) at the new server and project. Old and new store
// folders that are one folder on disk (however their paths read) move
// nothing.
client::Result<Followed> relocate_local(const ctx::Ctx& ctx, const std::string& old_server,
                                        const std::string& old_project, const api::ProjectMove& move);

// "{} moved to {} as {}; {} worktree(s) here now use it." and what to do
// next: " Run the command again." when signed in to the new server, else
// " Sign in there with `trov login {}`, then run the command again."
std::string describe_move(const Followed& f);

// After a command failed because the server says the project moved: asks
// the current worktree's server where it went and relocates. None when the
// error is another, or nothing was followed; never fails.
std::optional<Followed> follow_move(const ctx::Ctx& ctx, const client::Error& failure);

}  // namespace trov::project
