/*
 * Converts a whole parse result into a `Cli`. `Cli::from_matches` reads the global options from
 * the root level, then hands the root to `Command::from_matches`, which picks the record by the
 * command word and lets it read its own level. The first error at any depth is returned in place
 * of a partial `Cli`. A new command needs its word in `kCommandWords`, its record at the same
 * index of the variant, and a branch here.
 */
#include "cli/commands/command.h"

#include "core/expected.h"

namespace trov::cli::commands {

// An exact, case-sensitive match. `Cli::from_matches` asks here first, so a word missing from
// `kCommandWords` does not reach its branch below that way.
bool Command::has_subcommand(std::string_view word) {
  for (auto w : kCommandWords)
    if (w == word) return true;
  return false;
}

namespace {

// `T` must be an alternative of the `Command` variant with its own `from_matches`; `s` is the
// level of the command, not of its parent.
template <class T>
Conv<Command> record(const At& s) {
  T r = TROV_TRY(T::from_matches(s));
  return Command{std::move(r)};
}

// For records built from a `ChangesetRef` alone. `switch`, `apply`, `unapply` and `archive` read
// the same arguments, and the type `T` is what keeps them apart in the variant.
template <class T>
Conv<Command> changeset_ref(const At& s) {
  ChangesetRef r = TROV_TRY(ChangesetRef::from_matches(s));
  return Command{T{std::move(r)}};
}

}  // namespace

Conv<Command> Command::from_matches(const At& at) {
  std::string_view name = TROV_TRY(subcommand_name(at));
  At s = at.next();
  if (name == "help") return record<Help>(s);
  if (name == "login") return record<Login>(s);
  if (name == "logout") return record<Logout>(s);
  // `whoami`, `status` and `redo` have nothing to read, so their level is not looked at.
  if (name == "whoami") return Command{Whoami{}};
  if (name == "checkout") return record<Checkout>(s);
  if (name == "status") return Command{Status{}};
  if (name == "diff") return record<Diff>(s);
  if (name == "new") return record<New>(s);
  if (name == "record") return record<Record>(s);
  if (name == "switch") return changeset_ref<Switch>(s);
  if (name == "apply") return changeset_ref<Apply>(s);
  if (name == "unapply") return changeset_ref<Unapply>(s);
  if (name == "sync") return record<Sync>(s);
  if (name == "goto") return record<Goto>(s);
  if (name == "land") return record<Land>(s);
  if (name == "unland") return record<Unland>(s);
  if (name == "resolve") return record<Resolve>(s);
  if (name == "check") return record<Check>(s);
  if (name == "topic") return record<TopicCommand>(s);
  if (name == "task") return record<TaskCommand>(s);
  if (name == "image") return record<ImageCommand>(s);
  if (name == "list") return record<List>(s);
  if (name == "show") return record<Show>(s);
  if (name == "edit") return record<Edit>(s);
  if (name == "move") return record<Move>(s);
  if (name == "namespace") return record<NamespaceCommand>(s);
  if (name == "token") return record<TokenCommand>(s);
  if (name == "archive") return changeset_ref<Archive>(s);
  if (name == "attest") return record<Attest>(s);
  if (name == "ready") return record<Ready>(s);
  if (name == "draft") return record<Draft>(s);
  if (name == "key") return record<KeyCommand>(s);
  if (name == "import") return record<ImportCommand>(s);
  if (name == "undo") return record<Undo>(s);
  if (name == "redo") return Command{Redo{}};
  if (name == "update") return record<Update>(s);
  if (name == "daemon") return record<Daemon>(s);
  if (name == "events") return record<Events>(s);
  if (name == "watch") return record<Watch>(s);
  if (name == "webhook") return record<WebhookCommand>(s);
  if (name == "log") return record<Log>(s);
  if (name == "blame") return record<Blame>(s);
  if (name == "worktree") return record<WorktreeCommand>(s);
  if (name == "project") return record<ProjectCommand>(s);
  if (name == "ref") return record<RefCommand>(s);
  if (name == "view") return record<ViewCommand>(s);
  if (name == "persona") return record<PersonaCommand>(s);
  if (name == "config") return record<ConfigCommand>(s);
  if (name == "admin") return record<AdminCommand>(s);
  if (name == "serve") return record<Serve>(s);
  return std::unexpected(unrecognized_subcommand(at, name));
}

Conv<Cli> Cli::from_matches(const parser::ParseResult& result) {
  // `result` must hold at least the root level, since the reads below index it unchecked.
  At root{&result, 0};
  Cli cli;
  cli.version = flag(root, "version");
  cli.json = flag(root, "json");
  cli.filter = opt_text(root, "filter");
  cli.persona = opt_text(root, "persona");
  cli.server = opt_text(root, "server");
  cli.project = opt_text(root, "project");
  cli.chdir = opt_path(root, "chdir");
  // No command, or a word outside the list, is not an error here: `trov --version` gives a `Cli`
  // with `version` set and `command` empty.
  if (const parser::Level* sub = root.sub(); sub && Command::has_subcommand(sub->name()))
    cli.command = TROV_TRY(Command::from_matches(root));
  return cli;
}

}  // namespace trov::cli::commands
