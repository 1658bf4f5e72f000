#pragma once

// `trov checkout` and `trov worktree add|list|remove`, and the rendering of
// a checkout that the first sync of a folder shares.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/groups.h"
#include "cli/commands/work.h"
#include "cli/context.h"
#include "cli/output.h"
#include "lib/work/checkout.h"

namespace trov::cli::cmd_work {

CommandResult<CommandOutput> checkout(const Ctx& ctx, const commands::Checkout& args);
CommandResult<CommandOutput> worktree_add(const Ctx& ctx, const commands::worktree::Add& args);
CommandResult<CommandOutput> worktree_list(const Ctx& ctx);
CommandResult<CommandOutput> worktree_delete(const Ctx& ctx, const commands::worktree::Remove& args);
CommandResult<CommandOutput> worktree(const Ctx& ctx, const commands::WorktreeCommand& cmd);

// A checkout into a new directory, or a folder adopted in place (the
// report carries `differs`).
CommandOutput print_start_hint(const checkout::CheckoutReport& report);
CommandOutput render_worktree_list(const checkout::WorktreeListing& listing, const std::filesystem::path& store_dir);
CommandOutput render_worktree_removal(const checkout::RemovedWorktree& removed);

// The part after the last "/" (the whole text without one; empty when it
// ends in "/").
std::string last_segment(std::string_view text);

}  // namespace trov::cli::cmd_work
