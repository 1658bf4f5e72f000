#include "cli/server/project.h"

#include <fmt/format.h>

#include "cli/command_error.h"
#include "cli/work/library.h"
#include "core/expected.h"
#include "lib/project.h"

namespace trov::cli::cmd_server {

namespace {

std::string tip_text(const api::ProjectInfo& p) { return p.tip == 0 ? "no revision yet" : fmt::format("tip @{}", p.tip); }

std::string line(const api::ProjectInfo& p) {
  return fmt::format("- **{}** ({}){}\n", p.name, tip_text(p), p.description.empty() ? "" : " " + p.description);
}

}  // namespace

CommandResult<CommandOutput> project(const Ctx& c, const commands::ProjectCommand& command) {
  using namespace commands::project;
  ctx::Ctx lib = TROV_TRY(cmd_work::library_ctx(c));
  if (const auto* cr = std::get_if<Create>(&command.v)) {
    auto p = TROV_TRY(project::create(lib, cr->name, cr->description));
    std::string out = fmt::format("Created project **{}**.\n\nCheck it out with `trov checkout {}`.\n", p.name, p.name);
    return CommandOutput{out, cmd_work::record_json(p)};
  }
  if (std::holds_alternative<List>(command.v)) {
    auto all = TROV_TRY(project::list_projects(lib));
    std::string out = all.empty() ? "No projects yet; create one with `trov project create <name>`.\n" : "";
    Json value = Json::array();
    for (const auto& p : all) {
      out += line(p);
      value.push(cmd_work::record_json(p));
    }
    return CommandOutput{out, std::move(value)};
  }
  if (const auto* s = std::get_if<Show>(&command.v)) {
    auto shown = TROV_TRY(project::show(lib, s->name));
    const api::ProjectInfo& p = shown.project;
    std::string out = fmt::format("## {}\n\n{}{}Created {}, {}.\n", p.name, p.description,
                                  p.description.empty() ? "" : "\n\n", p.created_at, tip_text(p));
    Json value = Json::object();
    value.set("project", cmd_work::record_json(p));
    value.set("server", Json(shown.server));
    if (shown.members) {
      value.set("members", *shown.members);
      if (const json::Array* ms = shown.members->as_array(); ms && !ms->empty()) {
        out += "\n### Members\n\n";
        for (const json::Value& m : *ms) {
          const json::Value* user = m.find("user");
          const json::Value* role = m.find("role");
          out += fmt::format("- {} ({})\n", user && user->as_string() ? *user->as_string() : "?",
                             role && role->as_string() ? *role->as_string() : "?");
        }
      }
    }
    return CommandOutput{out, std::move(value)};
  }
  static constexpr const char* kWords[] = {"create", "list",   "show",   "member",  "role", "require",
                                           "reset",  "export", "import", "migrate", "rules"};
  static_assert(std::size(kWords) == std::variant_size_v<decltype(command.v)>);
  return std::unexpected(not_available(fmt::format("project {}", kWords[command.v.index()])));
}

}  // namespace trov::cli::cmd_server
