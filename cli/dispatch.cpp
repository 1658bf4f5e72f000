/*
 * Routes one parsed command to its handler and puts an undo point around the commands that change
 * a worktree. dispatch settles the directory, builds the context and asks undo_label whether the
 * command needs a point; without a label it goes straight to run. With one, the point is taken or
 * deferred, the handler runs, and the shared operation log then settles the point by whether the
 * handler succeeded. run tests the command's alternatives one after another, and the place of a
 * few of those tests matters.
 */
#include "cli/dispatch.h"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "cli/help.h"
#include "cli/oplog.h"
#include "cli/server/account.h"
#include "cli/server/project.h"
#include "cli/serve.h"
#include "cli/undo.h"
#include "cli/version.h"
#include "cli/work/checkout.h"
#include "cli/work/diff.h"
#include "cli/work/land.h"
#include "cli/work/record.h"
#include "cli/work/status.h"
#include "cli/work/sync.h"
#include "cli/work/apply.h"
#include "cli/work/daemon.h"
#include "cli/work/edit.h"
#include "cli/work/goto.h"
#include "cli/work/image.h"
#include "cli/work/log.h"
#include "cli/work/show.h"
#include "cli/work/topic.h"
#include "core/expected.h"
#include "lib/revision.h"
#include "lib/worktree/journal.h"

namespace trov::cli {

namespace fs = std::filesystem;
using namespace commands;

std::optional<std::string_view> undo_label(const Command& command) {
  if (const Land* land = std::get_if<Land>(&command.v)) {
    // run refuses both of these flags before any landing starts, so there is nothing to undo and
    // no point is taken.
    if (land->queue || land->dequeue) return std::nullopt;
    return "land";
  }
  std::string_view w = command.word();
  // The label returned is a view of one of these literals, not of the command's own word, so it
  // stays valid while the handler changes the command. A word outside the list, such as `status`,
  // gets no undo point.
  for (std::string_view label : {"new", "record", "switch", "apply", "unapply", "sync", "goto", "resolve", "edit",
                                 "move", "archive"})
    if (w == label) return label;
  return std::nullopt;
}

void take_revision_from_paths(Diff& diff) {
  // A revision that is already set wins, and then each path stays a path. Otherwise only the first
  // path is looked at: if `@12` reads as a revision, the paths `@12 src` become the revision `@12`
  // and the single path `src`.
  if (diff.id || diff.paths.empty() || !revision::looks_like_revision(diff.paths.front())) return;
  diff.id = std::move(diff.paths.front());
  // The front element was emptied by the move above, so it has to go, or the diff would be limited
  // to a blank path.
  diff.paths.erase(diff.paths.begin());
}

Readiness readiness(const List& list) {
  if (list.ready) return Readiness::ReadyOnly;
  if (list.draft) return Readiness::DraftsOnly;
  return Readiness::Any;
}

namespace {

// The handler of each command; those that come later say so.
CommandResult<CommandOutput> run(const Ctx& ctx, Command& command) {
  if (auto* h = std::get_if<Help>(&command.v)) return help::help(ctx, h->command);
  if (std::holds_alternative<Status>(command.v)) return cmd_work::status(ctx);
  if (auto* u = std::get_if<Undo>(&command.v)) return cmd_undo::undo(ctx, u->list);
  if (std::holds_alternative<Redo>(command.v)) return cmd_undo::redo(ctx);
  if (auto* u = std::get_if<Update>(&command.v)) return version::update(ctx, *u);
  if (auto* l = std::get_if<Login>(&command.v)) return cmd_server::login(ctx, *l);
  if (auto* l = std::get_if<Logout>(&command.v)) return cmd_server::logout(ctx, *l);
  if (std::holds_alternative<Whoami>(command.v)) return cmd_server::whoami(ctx);
  if (auto* c = std::get_if<ConfigCommand>(&command.v)) return cmd_server::config(ctx, *c);
  if (auto* p = std::get_if<ProjectCommand>(&command.v)) return cmd_server::project(ctx, *p);
  if (auto* n = std::get_if<NamespaceCommand>(&command.v)) return cmd_server::namespace_command(ctx, *n);
  if (auto* v = std::get_if<ViewCommand>(&command.v)) return cmd_server::view_command(ctx, *v);
  if (auto* r = std::get_if<RefCommand>(&command.v)) return cmd_server::ref_command(ctx, *r);
  // This test does not return. It only adjusts the command in place, so the Diff handler further
  // down sees the revision and the remaining paths; it must stay above that handler.
  if (auto* d = std::get_if<Diff>(&command.v)) take_revision_from_paths(*d);
  // Applied changesets, history, show, topics and images.
  if (auto* a = std::get_if<Apply>(&command.v)) return cmd_work::apply(ctx, a->id);
  if (auto* u = std::get_if<Unapply>(&command.v)) return cmd_work::unapply(ctx, u->id);
  if (auto* s = std::get_if<Switch>(&command.v)) return cmd_work::switch_changeset(ctx, s->id);
  if (auto* l = std::get_if<Log>(&command.v)) return cmd_work::log(ctx, *l);
  if (auto* b = std::get_if<Blame>(&command.v)) return cmd_work::blame(ctx, *b);
  if (auto* s = std::get_if<Show>(&command.v)) return cmd_work::show(ctx, *s);
  if (auto* t = std::get_if<TopicCommand>(&command.v)) return cmd_work::topic(ctx, *t);
  if (auto* i = std::get_if<ImageCommand>(&command.v)) return cmd_image::image(ctx, *i);
  if (auto* g = std::get_if<Goto>(&command.v)) return cmd_work::goto_revision(ctx, g->rev);
  if (auto* r = std::get_if<Resolve>(&command.v)) return cmd_work::resolve(ctx, *r);
  if (auto* e = std::get_if<Edit>(&command.v)) return cmd_work::edit(ctx, *e);
  if (auto* m = std::get_if<Move>(&command.v)) return cmd_work::move_changeset(ctx, *m);
  if (auto* a = std::get_if<Archive>(&command.v)) return cmd_work::archive(ctx, a->id);
  if (auto* d = std::get_if<Daemon>(&command.v)) return cmd_work::daemon(ctx, *d);
  // This has to come before the plain Land test below, which passes on only the ids and the topic
  // and would land at once with the flag ignored. When both flags are set, the message names
  // `--queue`.
  if (auto* l = std::get_if<Land>(&command.v); l && (l->queue || l->dequeue))
    return std::unexpected(not_available(l->queue ? "land --queue" : "land --dequeue"));
  if (auto* d = std::get_if<Diff>(&command.v)) return cmd_work::diff(ctx, *d);
  if (auto* n = std::get_if<New>(&command.v)) return cmd_work::new_changeset(ctx, *n);
  if (auto* r = std::get_if<Record>(&command.v)) return cmd_work::record(ctx, *r);
  if (auto* l = std::get_if<Land>(&command.v)) return cmd_work::land(ctx, l->ids, l->topic);
  if (auto* l = std::get_if<List>(&command.v)) return cmd_work::list(ctx, *l);
  if (auto* c = std::get_if<Check>(&command.v)) return cmd_work::check(ctx, *c);
  if (auto* s = std::get_if<Sync>(&command.v)) return cmd_work::sync(ctx, *s);
  if (auto* c = std::get_if<Checkout>(&command.v)) return cmd_work::checkout(ctx, *c);
  if (auto* w = std::get_if<WorktreeCommand>(&command.v)) return cmd_work::worktree(ctx, *w);
  if (auto* s = std::get_if<Serve>(&command.v)) return cli::serve(*s);
  // Reached by a command that has no test above; the user is told its word is not available. A new
  // handler therefore needs its own line before this one.
  return std::unexpected(not_available(command.word()));
}

}  // namespace

CommandResult<CommandOutput> dispatch(Cli cli, const std::vector<std::string>& args, const parser::Env& env) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // The current directory can fail to resolve, for instance after it was deleted. That ends the
  // command even when `-C` is absolute, since this check comes first.
  if (ec) return std::unexpected(CommandError::io(ec).context("reading the current directory"));
  fs::path dir = cli.chdir ? cwd / *cli.chdir : cwd;  // an absolute -C replaces the current directory
  // Linking a new changeset to a task comes with the task tracker: refuse
  // before anything (an undo point, a changeset) is made.
  if (const New* n = cli.command ? std::get_if<New>(&cli.command->v) : nullptr; n && n->task)
    return std::unexpected(not_available("new --task"));
  // The context is built even when no command was given, because the help overview takes it too. A
  // bad persona or server is therefore reported before the overview is shown.
  Ctx ctx = TROV_TRY(make_context(client_env(env), env, dir, cli.persona, cli.server, cli.project));
  if (!cli.command) return help::overview(ctx);
  Command& command = *cli.command;
  std::string text = "trov";
  // Words are joined by single spaces without quoting, so the arguments `new` and `fix bug` give
  // `trov new fix bug`. The text is for reading and cannot be split back into the same arguments.
  for (const auto& a : args) text += " " + a;
  trov::worktree::set_command_line(text);
  auto label = undo_label(command);
  if (!label) return run(ctx, command);
  // The undo point and the command under one hold of the worktree lock.
  // `record` takes its undo point once it knows it will change something.
  oplog::OpLog& log = oplog::current();
  std::optional<oplog::DeferredUndoPoint> deferred;
  // The deferred point lives in this function's optional, and the operation log gets only a
  // pointer to it. It must outlive the handler.
  if (*label == "record") deferred.emplace(ctx, text, std::string(*label));
  else oplog::record_or_warn(ctx, text, *label);
  oplog::set_deferred(deferred ? &*deferred : nullptr);
  auto result = run(ctx, command);
  // Cleared before `deferred` goes out of scope, or the log would keep a dangling pointer. This is
  // also why the handler's result is held in a variable instead of being returned directly.
  oplog::set_deferred(nullptr);
  // Settling needs to know whether the command succeeded, so it comes after run. If settling
  // itself fails the user is only warned, and the command's own result is returned unchanged.
  if (auto r = log.settle_undo_point(ctx, result.has_value()); !r) oplog::warn_undo_point(*label, r.error());
  return result;
}

}  // namespace trov::cli
