#pragma once

// `trov daemon`: keeps a worktree synced in the background and prints one
// time-stamped line per event as it runs.

#include <string>

#include "cli/commands/work.h"
#include "cli/context.h"
#include "cli/output.h"
#include "lib/work/daemon.h"

namespace trov::cli::cmd_work {

// The one-line message of an event; empty for nothing to say.
std::string daemon_message(const daemon::DaemonEvent& event);
// "HH:MM:SS message\n" on standard output (local time); nothing for an
// empty message.
void print_daemon_event(const daemon::DaemonEvent& event);

CommandResult<CommandOutput> daemon(const Ctx& ctx, const commands::Daemon& args);

}  // namespace trov::cli::cmd_work
