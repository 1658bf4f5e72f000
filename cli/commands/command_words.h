#pragma once

// The top-level command words, apart from the records so that the grammar
// can order its commands by them without the records.

#include <array>
#include <string_view>

namespace trov::cli::commands {

// The 50 command words, in the grammar's order.
inline constexpr std::array<std::string_view, 50> kCommandWords = {
    "help",    "login",   "logout",   "whoami", "checkout", "status",  "diff",    "new",    "record",  "switch",
    "apply",   "unapply", "sync",     "goto",   "land",     "unland",  "resolve", "check",  "topic",   "task",
    "image",   "list",    "show",     "edit",   "move",     "namespace", "token", "archive", "attest", "ready",
    "draft",   "key",     "import",   "undo",   "redo",     "update",  "daemon",  "events", "watch",   "webhook",
    "log",     "blame",   "worktree", "project", "ref",     "view",    "persona", "config", "admin",   "serve",
};

}  // namespace trov::cli::commands
