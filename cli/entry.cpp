/*
 * Takes the process from raw arguments to an exit status. main answers a version request before
 * any parsing, then rewrites the help flags, parses, converts the matches and dispatches. A
 * command line that fails to parse or convert goes to refused, while a failed command is printed
 * here and ends with status 1. The raw arguments are kept beside the rewritten ones, because error
 * reports and the undo text use what the user typed.
 */
#include "cli/entry.h"

#include <cstdio>

#include "cli/commands/command.h"
#include "cli/dispatch.h"
#include "cli/git_verbs.h"
#include "cli/grammar/root.h"
#include "cli/output.h"
#include "cli/update_hint.h"
#include "cli/version.h"
#include "cli/work/library.h"
#include "lib/project.h"

namespace trov::cli::entry {

bool is_version_request(const std::vector<std::string>& args) {
  bool any_version = false;
  // Index 0 is the program name and is skipped. `trov -V --json` counts as a version request,
  // while `trov --json` and `trov -V status` do not.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool v = a == "--version" || a == "-V" || a == "-v";
    if (!v && a != "--json") return false;
    any_version = any_version || v;
  }
  return any_version;
}

std::vector<std::string> rewrite_help(std::vector<std::string> args) {
  size_t i = 1;
  // Walks over the global options that may stand before the command and stops at the first other
  // word. `trov -C dir --help` becomes `trov -C dir help`, but `trov record --help` stops at
  // `record` and is left for the parser.
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() == 2) {
      if (a == "-h") {
        args[i] = "help";
        break;
      }
      if (a == "-C") {
        i += 2;
        continue;
      }
      break;
    }
    if (a == "--help") {
      args[i] = "help";
      break;
    }
    if (a == "--json") {
      i += 1;
      continue;
    }
    // These take their value from the next argument, so both are skipped. In `--persona --help`
    // the second word is a value, not a request for help. The `--server=x` form is a single
    // argument and is handled below.
    if (a == "--filter" || a == "--server" || a == "--persona" || a == "--project") {
      i += 2;
      continue;
    }
    if (a.size() < 2) break;
    if (a.starts_with("--") && a.find('=') != std::string::npos) {
      i += 1;
      continue;
    }
    if (a.starts_with("-C")) {
      i += 1;
      continue;
    }
    break;
  }
  return args;
}

bool wants_json(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--json" || a == "--filter") return true;
    // `--filter` is 8 characters long, so index 8 must hold the `=`; this keeps `--filters` from
    // matching. The raw words are scanned because a refused command line has no parsed options to
    // ask.
    if (a.size() > 8 && a.starts_with("--filter") && a[8] == '=') return true;
  }
  return false;
}

namespace {

void write(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// A refused command line: a git verb gets its own error; anything else the
// parser's report. Returns the exit status.
int refused(const parser::ParseError& e, const std::vector<std::string>& args) {
  // At any level: `trov topic commit` gets the same guidance as `trov commit`.
  if (e.kind == parser::ErrorKind::UnknownCommand) {
    if (auto git = git_command_error(e.word)) {
      output::print_error(CommandError(std::move(*git)), wants_json(args));
      return 2;
    }
  }
  if (e.is_help_request()) {
    write(stdout, e.report());
    return 0;
  }
  write(stderr, e.report());
  return 2;
}

}  // namespace

int main(const std::vector<std::string>& raw, const parser::Env& env) {
  if (is_version_request(raw)) {
    bool json = false;
    for (size_t i = 1; i < raw.size(); ++i) json = json || raw[i] == "--json";
    output::print_value(version::version(env), json, std::nullopt);
    return 0;
  }
  std::vector<std::string> args = rewrite_help(raw);
  // With no arguments at all, not even a program name, stepping past the first element would be
  // out of range.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  auto parsed = parser::parse(grammar::root_command(), rest, env);
  if (!parsed) return refused(parsed.error(), raw);
  auto cli = commands::Cli::from_matches(*parsed);
  if (!cli) return refused(cli.error(), raw);
  // The options needed after dispatch are copied out now, since `cli` is moved into that call and
  // cannot be read afterwards.
  bool json = cli->json;
  std::optional<std::string> filter = cli->filter;
  std::vector<std::string> after_name(raw.begin() + (raw.empty() ? 0 : 1), raw.end());
  const auto persona = cli->persona, server = cli->server, project = cli->project;
  const auto chdir = cli->chdir;
  auto result = dispatch(std::move(*cli), after_name, env);
  if (result) {
    output::print_value(*result, json, filter);
    update_hint::print(env);
    return 0;
  }
  output::print_error(result.error(), json || filter.has_value());
  // A project that moved: its worktrees here follow it, and the user is told.
  if (error::code(result.error()) == "project_moved") {
    // The context dispatch used is gone, so a new one is built from the saved options. A failure
    // at any step here is silent: the original error is already printed and the status stays 1.
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    auto c = ec ? CommandResult<Ctx>(std::unexpected(CommandError::io(ec)))
                : make_context(client_env(env), env, chdir ? cwd / *chdir : cwd, persona, server, project);
    if (c)
      if (auto lib = cmd_work::library_ctx(*c))
        if (auto followed = trov::project::follow_move(*lib, result.error()))
          std::fprintf(stderr, "%s\n", trov::project::describe_move(*followed).c_str());
  }
  update_hint::print(env);
  return 1;
}

}  // namespace trov::cli::entry
