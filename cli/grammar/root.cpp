/*
 * Builds the tree of commands under `trov` and hands out its root. The root is a constant whose
 * subcommands are a function, so the list is put together the first time it is asked for. That
 * step takes the tables of the other grammar sources and orders them by a shared list of command
 * words, then keeps the result for later calls.
 */
#include "cli/grammar/root.h"

#include <vector>

#include "cli/commands/command_words.h"
#include "cli/grammar/groups.h"
#include "core/build_info.h"

namespace trov::cli::grammar {

using parser::Arg;
using parser::Command;
using parser::Kind;
using parser::opt;
using parser::pos;
using parser::sw;

namespace {

// `--version` is the one option here not marked everywhere, which leaves that name free for
// subcommands such as `show`.
constexpr Arg cli_args[] = {
    sw("version", "version").sh('v').hidden_short("V").h("Print the version, and whether a newer release is out (`-V` too)"),
    sw("json", "json").everywhere().h("Print JSON instead of Markdown"),
    opt("filter", "filter", "PATH").everywhere().h("Print only the values at this dotted JSON path (e.g. `id`, `*.title`)"),
    opt("persona", "persona", "PERSONA")
        .everywhere()
        .bind("TROV_PERSONA")
        .h("The persona (agent identity) doing this; defaults to `human`"),
    opt("server", "server", "SERVER")
        .everywhere()
        .bind("TROV_SERVER")
        .h("Server URL (defaults to the worktree's server, then the last login)"),
    opt("project", "project", "PROJECT")
        .everywhere()
        .bind("TROV_PROJECT")
        .h("Project (defaults to the current worktree's project)"),
    opt("chdir", "", "DIR").sh('C').k(Kind::Path).everywhere().h("Run as if started in this directory"),
};

constexpr Arg help_args[] = {
    pos("command", "COMMAND").many().h("A command, and its subcommands"),
};

constexpr Command help_command[] = {
    {.name = "help",
     .about = "The commands by group, and what to run next here; with a command, its full help (`trov help task "
              "claim`)",
     .record = "Help",
     .args = help_args},
};

std::vector<Command> assemble() {
  std::span<const Command> groups[] = {
      help_command,          work_commands(),    topic_commands(),   task_commands(),
      changeset_commands(),  access_commands(),  automation_commands(), history_commands(),
      place_commands(),      project_commands(), server_commands(),
  };
  std::vector<Command> out;
  // The word list is the outer loop, so it sets the order. A word without a command adds nothing,
  // and a command whose name is not listed is dropped without an error.
  for (std::string_view name : commands::kCommandWords)
    for (auto group : groups)
      for (const Command& c : group)
        if (c.name == name) out.push_back(c);
  return out;
}

std::span<const Command> top_level() {
  // Static because the returned span points into this vector; a local one would leave it dangling.
  // It is filled once, on the first call, and C++ makes that safe across threads.
  static const std::vector<Command> commands = assemble();
  return commands;
}

constexpr Command root{
    .name = "trov",
    .about = root_about,
    .record = "Cli",
    .args = cli_args,
    .subcommands = &top_level,
    .version = build::version,
};

}  // namespace

const Command& root_command() { return root; }

}  // namespace trov::cli::grammar
