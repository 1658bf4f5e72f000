#pragma once

// Project administration requests: listing and creating projects, and
// showing one (with its members when the server lists them).

#include <optional>
#include <string>
#include <vector>

#include "api/project.h"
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

}  // namespace trov::project
