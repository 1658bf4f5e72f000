#pragma once

// The top-level commands of each group of the grammar, in display order.
// root.cpp puts them together under `trov`.

#include <span>

#include "cli/parser/command.h"

namespace trov::cli::grammar {

using parser::Command;

std::span<const Command> work_commands();        // login .. check
std::span<const Command> topic_commands();       // topic, image
std::span<const Command> task_commands();        // task
std::span<const Command> changeset_commands();   // list, show, edit, move
std::span<const Command> access_commands();      // namespace, token, archive, attest, ready, draft
std::span<const Command> automation_commands();  // key, import, undo, redo, update, daemon
std::span<const Command> history_commands();     // events, watch, webhook, log
std::span<const Command> place_commands();       // blame, worktree, ref, view, persona, config
std::span<const Command> project_commands();     // project
std::span<const Command> server_commands();      // admin, serve

// The host name of the hosted service, named in a few help texts (a
// literal, so that it joins the texts around it).
#define TROV_HOSTED_HOST "hub.trov.dev"

}  // namespace trov::cli::grammar
