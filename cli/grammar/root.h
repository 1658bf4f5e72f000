#pragma once

// The root of the command tree: `trov` with its global options and the 50
// top-level commands in display order.

#include "cli/parser/command.h"

namespace trov::cli::grammar {

const parser::Command& root_command();

// The root's about text.
inline constexpr std::string_view root_about =
    "Centralized version control for humans and their agents.\n"
    "\n"
    "A project has one mainline: a numbered series of tree snapshots whose last\n"
    "entry is the tip. Work happens in changesets that stay in flight, anchored to\n"
    "the tip, until they land. Output is Markdown with next steps; add --json for\n"
    "scripts or --filter <path> to pull out one value.";

}  // namespace trov::cli::grammar
