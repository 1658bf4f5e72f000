#include "cli/grammar/root.h"

#include "core/build_info.h"

namespace trov::cli::grammar {

using parser::Arg;
using parser::Command;
using parser::Kind;
using parser::Shape;

namespace {

constexpr Arg cli_args[] = {
    {.id = "version", .long_name = "version", .short_name = 'v', .shape = Shape::Flag, .kind = Kind::Switch,
     .hidden_short_aliases = "V", .help = "Print the version, and whether a newer release is out (`-V` too)"},
    {.id = "json", .long_name = "json", .shape = Shape::Flag, .kind = Kind::Switch,
     .help = "Print JSON instead of Markdown", .global = true},
    {.id = "filter", .long_name = "filter", .value_name = "PATH",
     .help = "Print only the values at this dotted JSON path (e.g. `id`, `*.title`)", .global = true},
    {.id = "persona", .long_name = "persona", .value_name = "PERSONA", .env = "TROV_PERSONA",
     .help = "The persona (agent identity) doing this; defaults to `human`", .global = true},
    {.id = "server", .long_name = "server", .value_name = "SERVER", .env = "TROV_SERVER",
     .help = "Server URL (defaults to the worktree's server, then the last login)", .global = true},
    {.id = "project", .long_name = "project", .value_name = "PROJECT", .env = "TROV_PROJECT",
     .help = "Project (defaults to the current worktree's project)", .global = true},
    {.id = "chdir", .short_name = 'C', .value_name = "DIR", .kind = Kind::Path,
     .help = "Run as if started in this directory", .global = true},
};

std::span<const Command> top_level() { return {}; }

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
