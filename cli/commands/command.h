#pragma once

// The parsed command line as typed records: `Cli` with the global options
// and at most one `Command`, one variant per top-level command.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/commands/account.h"
#include "cli/commands/command_words.h"
#include "cli/commands/groups.h"
#include "cli/commands/project.h"
#include "cli/commands/task.h"
#include "cli/commands/work.h"

namespace trov::cli::commands {

struct Command {
  // Alternatives in the order of kCommandWords.
  std::variant<Help, Login, Logout, Whoami, Checkout, Status, Diff, New, Record, Switch, Apply, Unapply, Sync, Goto,
               Land, Unland, Resolve, Check, TopicCommand, TaskCommand, ImageCommand, List, Show, Edit, Move,
               NamespaceCommand, TokenCommand, Archive, Attest, Ready, Draft, KeyCommand, ImportCommand, Undo, Redo,
               Update, Daemon, Events, Watch, WebhookCommand, Log, Blame, WorktreeCommand, ProjectCommand, RefCommand,
               ViewCommand, PersonaCommand, ConfigCommand, AdminCommand, Serve>
      v;

  std::string_view word() const { return kCommandWords[v.index()]; }

  static bool has_subcommand(std::string_view word);
  // Converts the command given below `at` (its subcommand level).
  static Conv<Command> from_matches(const At& at);
};

struct Cli {
  bool version = false;
  bool json = false;
  std::optional<std::string> filter;
  std::optional<std::string> persona;
  std::optional<std::string> server;
  std::optional<std::string> project;
  std::optional<std::filesystem::path> chdir;
  std::optional<Command> command;

  static Conv<Cli> from_matches(const parser::ParseResult& result);
};

}  // namespace trov::cli::commands
