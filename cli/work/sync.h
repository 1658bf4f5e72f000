#pragma once

// `trov sync`: inside a worktree, the sync and its report; in a folder that
// is not a worktree yet, the first sync that makes it a project's worktree.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/work.h"
#include "cli/context.h"
#include "cli/help.h"
#include "cli/output.h"
#include <functional>

#include "lib/client.h"
#include "lib/ctx.h"

namespace trov::cli::cmd_work {

CommandResult<CommandOutput> sync(const Ctx& ctx, const commands::Sync& args);
CommandResult<CommandOutput> sync_new_folder(const Ctx& ctx, bool no_git_history);

// A project name made from a folder name, or none: the one the help
// overview suggests.
using help::suggest_project_name;

struct GitFacts {
  std::string branch;  // "HEAD" on a detached HEAD
  uint64_t commits = 0;
};
// None when the folder is not a git repository with at least one commit.
std::optional<GitFacts> git_head_commit(const std::filesystem::path& folder);
// `git -C <folder> <args...>`: its standard output trimmed, or none.
std::optional<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args);
// How far the project's import from git got, or none.
std::optional<std::string> git_import_progress(client::Client& client, std::string_view project,
                                               const std::filesystem::path& folder, std::string_view branch);

// The answer to a question: empty is the default; "yes", "Yes", "y" and
// "Y" are yes; anything else no.
bool read_answer(std::string_view line, bool default_yes);
// Asks on standard error and reads a line from standard input.
CommandResult<bool> confirm(std::string_view question, bool default_yes);

CommandResult<CommandOutput> checkout_into(const Ctx& ctx, const std::string& server, const std::string& project,
                                           const std::filesystem::path& dir, const std::optional<std::string>& view,
                                           const std::vector<std::string>& paths, bool adopt);

// How the first sync of a folder asks its questions and reaches its
// server; empty members mean the console (asking only when standard input
// and standard error are terminals) and the built-in client. `ask` answers
// none when it cannot ask.
struct FolderSyncSeams {
  std::function<std::optional<bool>(std::string_view question, bool default_yes)> ask;
  ctx::ClientFactory connect;
};
FolderSyncSeams& folder_sync_seams();

// The server used when the user is signed in nowhere.
std::string default_server();

}  // namespace trov::cli::cmd_work
