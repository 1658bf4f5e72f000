/*
 * Handles the commands for projects, members, roles, views, namespaces and refs. The public
 * functions build a library context, find which alternative the command variant holds, call the
 * project library and return Markdown text with JSON made from the same answer. The member, role
 * and reset helpers reuse the context that the project dispatcher built. Alternatives with no
 * handler here end in a not_available error that names the command word. A reset takes two library
 * calls, a preview and then the real one, with a confirmation between them unless --yes is given.
 */
#include "cli/server/project.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/command_error.h"
#include "cli/work/library.h"
#include "core/expected.h"
#include "core/hash.h"
#include "core/roles.h"
#include "cli/work/sync.h"
#include "lib/local/changesets.h"
#include "lib/project.h"
#include "platform/console.h"

namespace trov::cli::cmd_server {

namespace {

// Revision 0 stands for an empty mainline, so it is put into words instead of being shown as "@0".
std::string tip_text(const api::ProjectInfo& p) {
  return p.tip == 0 ? "no revision yet" : fmt::format("tip @{}", p.tip);
}

std::string line(const api::ProjectInfo& p) {
  return fmt::format("- **{}** ({}){}\n", p.name, tip_text(p), p.description.empty() ? "" : " " + p.description);
}

// Prefers role_name and otherwise falls back to the "role" field of the member's JSON record, so
// the text matches the JSON. If that field is absent or not a string, the parentheses stay empty.
std::string member_lines(const std::vector<api::Member>& members) {
  std::string out;
  for (const auto& m : members) {
    std::string role = m.role_name;
    if (role.empty()) {
      Json v = cmd_work::record_json(m);
      if (const Json* r = v.find("role"); r && r->as_string()) role = *r->as_string();
    }
    out += fmt::format("- {} ({})\n", m.user, role);
  }
  return out;
}

// Works for a range of any record type that record_json accepts; an empty range gives an empty
// array, not null.
Json list_json(const auto& items) {
  Json value = Json::array();
  for (const auto& i : items) value.push(cmd_work::record_json(i));
  return value;
}

// Adding, removing and listing all end with the member list, taken from the library's answer, so a
// change shows its outcome without a second request. `head` stays empty for a plain listing.
CommandResult<CommandOutput> member(const ctx::Ctx& lib, const commands::MemberCommand& command) {
  using namespace commands::member;
  std::string head;
  project::Members m;
  if (const auto* a = std::get_if<Add>(&command.v)) {
    m = TROV_TRY(project::set_member(lib, a->user, a->role));
    head = fmt::format("{} is a member of **{}** as {}.\n\n", a->user, m.project, a->role);
  } else if (const auto* r = std::get_if<Remove>(&command.v)) {
    // Removal goes through the same call as adding; an empty role is what asks for it.
    m = TROV_TRY(project::set_member(lib, r->user, std::nullopt));
    head = fmt::format("{} is no longer a member of **{}**.\n\n", r->user, m.project);
  } else {
    m = TROV_TRY(project::list_members(lib));
  }
  return CommandOutput{head + fmt::format("### Members of {}\n\n", m.project) + member_lines(m.members),
                       list_json(m.members)};
}

// Follows the same pattern as member: a change returns the resulting roles, and they are printed
// below a line that says what was done.
CommandResult<CommandOutput> role(const ctx::Ctx& lib, const commands::RoleCommand& command) {
  using namespace commands::role;
  std::string head;
  project::Roles r;
  if (const auto* rm = std::get_if<Remove>(&command.v)) {
    r = TROV_TRY(project::remove_role(lib, rm->name));
    head = fmt::format("Removed the role {}.\n\n", rm->name);
  } else if (const auto* add = std::get_if<Add>(&command.v)) {
    // Every ability is read before anything is sent.
    api::SetProjectRole body;
    for (const auto& can : add->can) {
      auto ability = parse_ability(can);
      if (!ability) return std::unexpected(CommandError::user(ability.error().display()));
      body.abilities.push_back(*ability);
    }
    body.description = add->description;
    r = TROV_TRY(project::set_role(lib, add->name, body));
    head = fmt::format("Saved the role {}.\n\n", add->name);
  } else {
    r = TROV_TRY(project::list_roles(lib));
  }
  std::string out = head + fmt::format("### Roles of {}\n\n", r.project);
  for (const auto& role : r.roles) {
    std::string abilities;
    // The separator goes in front of every name but the first, so the list needs no trimming and
    // stays empty for a role without abilities.
    for (Ability a : role.abilities) abilities += (abilities.empty() ? "" : ", ") + std::string(ability_name(a));
    out += fmt::format("- **{}**{}: {}; {} member(s){}\n", role.name, role.builtin ? " (built in)" : "",
                       abilities.empty() ? "no abilities" : abilities, role.members,
                       role.description.empty() ? "" : " — " + role.description);
  }
  return CommandOutput{out, list_json(r.roles)};
}

// Words both the preview and the finished reset, chosen by `done`. A preview for project p with
// target 40, abandoned revisions 41 and 42 and one changeset begins "Resetting **p** to @40 would
// abandon 2 revision(s) (@41..@42) and 1 landed changeset(s):".
std::string reset_text(const project::Reset& r, bool done) {
  const api::ResetResult& x = r.result;
  std::string out = done ? fmt::format("Reset **{}** to @{}", r.project, x.target)
                         : fmt::format("Resetting **{}** to @{} would", r.project, x.target);
  if (x.abandoned.empty()) {
    out += done ? ": nothing was abandoned.\n" : " abandon nothing.\n";
    return out;
  }
  // Finds the lowest and highest revision without relying on the order of the list. Dereferencing
  // both iterators is valid only because the empty list has returned above.
  auto [lo, hi] = std::minmax_element(x.abandoned.begin(), x.abandoned.end(),
                                      [](const auto& a, const auto& b) { return a.seq < b.seq; });
  out += fmt::format("{} abandon {} revision(s) (@{}..@{}) and {} landed changeset(s):\n", done ? ";" : "",
                     x.abandoned.size(), lo->seq, hi->seq, x.changesets.size());
  for (const auto& c : x.changesets) out += fmt::format("- `{}` {}\n", local::short_id(c.id), c.title);
  // The new mainline position exists only after a real reset, and is printed only if the result
  // carries one.
  if (done && x.seq) out += fmt::format("\nThe mainline is now at @{}.\n", *x.seq);
  return out;
}

// Previews first, then resets. The preview call passes no tip, and its result decides whether
// there is anything to confirm and supplies the text the user sees.
CommandResult<CommandOutput> reset(const ctx::Ctx& lib, const commands::project::Reset& args) {
  auto dry = TROV_TRY(project::reset(lib, args.rev, std::nullopt, args.reason));
  // With nothing to abandon, the command ends here even without --dry-run: there is no prompt and
  // no second call.
  if (args.dry_run || dry.result.abandoned.empty())
    return CommandOutput{reset_text(dry, false), cmd_work::record_json(dry.result)};
  if (!args.yes) {
    // With no terminal nobody can answer a prompt, so the command fails instead of waiting. The
    // error carries the preview and the command to run, for example `trov project reset 40 --yes`.
    if (!platform::console::stdin_is_terminal())
      return std::unexpected(CommandError(UserError::make(reset_text(dry, false) + "Nothing was changed.",
                                                          "confirm with `trov project reset " +
                                                              std::to_string(args.rev) + " --yes`")));
    // The preview goes to standard error because it is part of the question, not the command's
    // result.
    platform::console::write_err(reset_text(dry, false));
    // Declining is not an error: the command succeeds with a short notice and a null JSON value.
    if (!TROV_TRY(cmd_work::confirm("Reset?", false)))
      return CommandOutput{"Nothing was changed.\n", Json()};
  }
  // Passing the tip that the preview reported makes this the real reset and ties it to the state
  // the user was shown. Dropping it would turn the call back into a preview.
  auto done = TROV_TRY(project::reset(lib, args.rev, dry.result.tip, args.reason));
  return CommandOutput{reset_text(done, true), cmd_work::record_json(done.result)};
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
    // The hint is only in the text; the JSON for no projects is an empty array.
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
    // Members are optional in the answer. When present they go into the JSON unchanged, even if
    // empty, while the text gets a section only for a non-empty array.
    if (shown.members) {
      value.set("members", *shown.members);
      if (const json::Array* ms = shown.members->as_array(); ms && !ms->empty()) {
        out += "\n### Members\n\n";
        for (const json::Value& m : *ms) {
          const json::Value* user = m.find("user");
          const json::Value* role = m.find("role");
          // The members arrive here as raw JSON, so a missing or non-string field prints as "?"
          // instead of being dereferenced.
          out += fmt::format("- {} ({})\n", user && user->as_string() ? *user->as_string() : "?",
                             role && role->as_string() ? *role->as_string() : "?");
        }
      }
    }
    return CommandOutput{out, std::move(value)};
  }
  if (const auto* m = std::get_if<Member>(&command.v)) return member(lib, m->command);
  if (const auto* r = std::get_if<Role>(&command.v)) return role(lib, r->command);
  if (const auto* r = std::get_if<Reset>(&command.v)) return reset(lib, *r);
  // The words must stand in the same order as the alternatives of ProjectCommand's variant,
  // because index() selects them: index 5 gives "project require".
  static constexpr const char* kWords[] = {"create", "list",   "show",   "member",  "role", "require",
                                           "reset",  "export", "import", "migrate", "rules"};
  // Catches an alternative added without its word, but compares counts only; two words in the
  // wrong order would still compile and name the wrong command.
  static_assert(std::size(kWords) == std::variant_size_v<decltype(command.v)>);
  return std::unexpected(not_available(fmt::format("project {}", kWords[command.v.index()])));
}

namespace {

// Gives text such as "ann:write". Any access other than Write or Admin is shown as "read", so a
// new role value would need its own case here.
std::string grant_text(const api::Grant& g) {
  const char* access = g.access == Role::Write ? "write" : g.access == Role::Admin ? "admin" : "read";
  return fmt::format("{}:{}", g.principal, access);
}

// Joins the facts in a fixed order: personal, then listed or unlisted, then the grants. An
// unlisted namespace with one grant reads "- `docs` (unlisted; ann:write)".
std::string namespace_line(const api::NamespaceInfo& n) {
  std::vector<std::string> facts;
  if (n.personal) facts.push_back("personal");
  facts.push_back(n.listed ? "listed" : "unlisted");
  for (const auto& g : n.grants) facts.push_back(grant_text(g));
  return fmt::format("- `{}` ({})\n", n.name, fmt::join(facts, "; "));
}

}  // namespace

// Set and Delete return early, and what remains is treated as a listing. An alternative added to
// the variant would therefore list views until it gets its own branch.
CommandResult<CommandOutput> view_command(const Ctx& c, const commands::ViewCommand& command) {
  using namespace commands::view;
  ctx::Ctx lib = TROV_TRY(cmd_work::library_ctx(c));
  // Hides the project formatter of the same name within this function, so the calls to `line`
  // below format views.
  auto line = [](const api::ViewInfo& v) {
    std::vector<std::string> paths;
    for (const auto& p : v.paths) paths.push_back("`" + p + "`");
    return fmt::format("- **{}**: {}\n", v.name, fmt::join(paths, ", "));
  };
  if (const auto* s = std::get_if<Set>(&command.v)) {
    // The text and JSON come from the view the library returns, not from the arguments.
    auto v = TROV_TRY(project::set_view(lib, api::ViewInfo{s->name, s->paths}));
    std::string out = "View saved:\n" + line(v);
    out += fmt::format("\nCheck it out with `trov checkout <project> --view {}`.\n", v.name);
    return CommandOutput{std::move(out), cmd_work::record_json(v)};
  }
  if (const auto* d = std::get_if<Delete>(&command.v)) {
    // The answer to a deletion is already JSON and is passed on as it came.
    Json answer = TROV_TRY(project::remove_view(lib, d->name));
    return CommandOutput{fmt::format("Deleted the view **{}**.\n", d->name), std::move(answer)};
  }
  auto all = TROV_TRY(project::list_views(lib));
  std::string out = fmt::format("### Views of {}\n\n", all.project);
  if (all.views.empty()) out += "No views yet; save one with `trov view set <name> <path>...`.\n";
  for (const auto& v : all.views) out += line(v);
  return CommandOutput{out, list_json(all.views)};
}

// Works like view_command: Set and Delete are matched, and anything else lists the namespaces.
CommandResult<CommandOutput> namespace_command(const Ctx& c, const commands::NamespaceCommand& command) {
  using namespace commands::nspace;
  ctx::Ctx lib = TROV_TRY(cmd_work::library_ctx(c));
  if (const auto* s = std::get_if<Set>(&command.v)) {
    auto n = TROV_TRY(project::set_namespace(lib, s->name, s->grants, s->unlisted));
    return CommandOutput{"Namespace set:\n" + namespace_line(n), cmd_work::record_json(n)};
  }
  if (const auto* d = std::get_if<Delete>(&command.v)) {
    Json answer = TROV_TRY(project::delete_namespace(lib, d->name));
    return CommandOutput{fmt::format("Deleted the namespace `{}`.\n", d->name), std::move(answer)};
  }
  auto all = TROV_TRY(project::list_namespaces(lib));
  std::string out = fmt::format("### Namespaces of {}\n\n", all.project);
  for (const auto& n : all.namespaces) out += namespace_line(n);
  return CommandOutput{out, list_json(all.namespaces)};
}

CommandResult<CommandOutput> ref_command(const Ctx& c, const commands::RefCommand& command) {
  // Checked before the library context is built, so an unavailable ref command reports that first,
  // whatever state the context is in.
  if (!std::holds_alternative<commands::ref::List>(command.v)) {
    // Indexed by the variant like the project words, so the order must match the alternatives of
    // RefCommand: index 1 gives "ref set".
    static constexpr const char* kWords[] = {"list", "set", "delete", "rule", "verify"};
    static_assert(std::size(kWords) == std::variant_size_v<decltype(command.v)>);
    return std::unexpected(not_available(fmt::format("ref {}", kWords[command.v.index()])));
  }
  ctx::Ctx lib = TROV_TRY(cmd_work::library_ctx(c));
  auto all = TROV_TRY(project::list_refs(lib));
  std::string out = fmt::format("### Refs of {}\n\n", all.project);
  // Sequence 0 means there is no revision yet, so no tree hash is printed for it.
  out += all.tip.seq == 0 ? "- **tip**: no revision yet\n"
                          : fmt::format("- **tip** @{} (tree {})\n", all.tip.seq, hash::short_hex(all.tip.tree));
  for (const auto& r : all.refs) {
    std::string sig;
    // A known key takes precedence. A signature without one is still reported, but only as
    // "signed", and an unsigned ref adds nothing.
    if (r.signed_by) sig = fmt::format("; signed with the key `{}`", *r.signed_by);
    else if (r.signature) sig = "; signed";
    out += fmt::format("- **{}**{} @{} by {}, {}{}\n", r.name, r.kind == "tag" ? " (tag)" : "", r.seq, r.user,
                       r.created_at, sig);
  }
  // The heading appears only when rules exist, whereas the JSON below has "ref_rules" in either
  // case, as an empty array if there are none.
  if (!all.rules.empty()) {
    out += "\n### Ref rules\n\n";
    for (const auto& rule : all.rules)
      out += fmt::format("- **{}** needs {}{}\n", rule.name, fmt::join(rule.require, ", "),
                         rule.advance ? "; moves by itself to each newer revision where they pass" : "");
  }
  Json value = Json::object();
  value.set("project", Json(all.project));
  value.set("tip", cmd_work::record_json(all.tip));
  value.set("refs", list_json(all.refs));
  value.set("ref_rules", list_json(all.rules));
  return CommandOutput{std::move(out), std::move(value)};
}

}  // namespace trov::cli::cmd_server
